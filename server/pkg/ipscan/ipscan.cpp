/*
 * Lists interface addresses as "address/prefix" text through the replaceable interfaceAddrs slot,
 * keeps those with an IPv4 form outside loopback, link-local and unspecified ranges, and expands
 * each to the 256 addresses that share its first three octets. The prefix length is checked but
 * never changes the block. IPsToScan de-duplicates by dotted text and keeps first positions, and
 * ScanConcurrent hands that list to a pool of threads that pull indices from one shared atomic
 * counter.
 */
#include "server/pkg/ipscan/ipscan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace qv::ipscan {
namespace {

// Lets unique_ptr free the getifaddrs list on every return path.
struct IfaddrsDeleter {
  void operator()(ifaddrs* p) const noexcept { freeifaddrs(p); }
};

int prefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* bytes = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(bytes[i]));
  return bits;
}

// The IPv4 form of an address text, if it has one: dotted IPv4, or an IPv4-mapped IPv6 address.
std::optional<IPv4> ipv4Form(const std::string& text, bool& is_address) {
  // is_address reports whether the text parsed as any address; no caller in this file reads it
  // afterwards.
  is_address = false;
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    is_address = true;
    IPv4 ip;
    std::memcpy(ip.octets.data(), &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    is_address = true;
    // An IPv6 address that is not IPv4-mapped ("fe80::1") returns nullopt with is_address true.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      IPv4 ip;
      std::memcpy(ip.octets.data(), &a6.s6_addr[12], 4);
      return ip;
    }
  }
  return std::nullopt;
}

// "address/prefix" with a prefix that fits the address family; nullopt when it does not parse.
std::optional<std::string> addressOfPrefixText(std::string_view entry) {
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string address(entry.substr(0, slash));
  const std::string_view prefix = entry.substr(slash + 1);
  int bits = -1;
  const auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
  // The end check rejects trailing text such as "24x"; a negative prefix parses here and is
  // refused by the range checks below.
  if (ec != std::errc() || end != prefix.data() + prefix.size() || prefix.empty()) {
    return std::nullopt;
  }
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, address.c_str(), &a4) == 1) {
    if (bits < 0 || bits > 32) return std::nullopt;
  } else if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
    if (bits < 0 || bits > 128) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return address;
}

}  // namespace

// to_string promotes each uint8_t to an integer, so octets print as numbers rather than
// characters.
std::string IPv4::String() const {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
         std::to_string(octets[2]) + "." + std::to_string(octets[3]);
}

// The copy supplies the terminating NUL that inet_pton needs, which a string_view does not
// guarantee.
std::optional<IPv4> IPv4::Parse(std::string_view text) {
  const std::string s(text);
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  IPv4 ip;
  std::memcpy(ip.octets.data(), &a, 4);
  return ip;
}

util::Result<std::vector<std::string>> systemInterfaceAddrs() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    return util::Error(std::string("failed to list interface addresses: ") + std::strerror(errno));
  }
  const std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  std::vector<std::string> out;
  for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
    // Some interfaces report no address; they are skipped.
    if (it->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, text,
                sizeof text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, text,
                sizeof text);
    } else {
      continue;
    }
    out.push_back(std::string(text) + "/" + std::to_string(prefixLength(it->ifa_netmask)));
  }
  return out;
}

// Starts as the getifaddrs reader; tests swap in a fixed list.
InterfaceAddrsFunc interfaceAddrs = systemInterfaceAddrs;

bool shouldSkipIPSubnetScan(std::string_view address) {
  bool is_address = false;
  const auto ip = ipv4Form(std::string(address), is_address);
  // Covers non-address text and IPv6 addresses that are not IPv4-mapped.
  if (!ip) return true;
  const auto& o = ip->octets;
  if (o[0] == 127) return true;                                       // loopback
  if (o[0] == 169 && o[1] == 254) return true;                        // link-local unicast
  if (o[0] == 224 && o[1] == 0 && o[2] == 0) return true;             // link-local multicast
  if (o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0) return true;  // unspecified
  return false;
}

util::Result<std::vector<IPv4>> interfaceIPsOnScannableSubnets() {
  auto entries = interfaceAddrs();
  if (!entries) return entries.error();
  std::vector<IPv4> out;
  for (const std::string& entry : entries.value()) {
    const auto address = addressOfPrefixText(entry);
    if (!address || shouldSkipIPSubnetScan(*address)) continue;
    bool is_address = false;
    // The dereference relies on shouldSkipIPSubnetScan having just returned false, which happens
    // only when ipv4Form gives a value for the same text.
    out.push_back(*ipv4Form(*address, is_address));
  }
  return out;
}

void incrementIP(IPv4& ip) {
  for (std::size_t i = ip.octets.size(); i-- > 0;) {
    ++ip.octets[i];
    if (ip.octets[i] != 0) break;
  }
}

std::vector<IPv4> ipsInIPv4Subnet(const IPv4& ip) {
  IPv4 current = ip;
  current.octets[3] = 0;
  const auto inBlock = [&ip](const IPv4& candidate) {
    return std::equal(candidate.octets.begin(), candidate.octets.begin() + 3, ip.octets.begin());
  };
  std::vector<IPv4> out;
  out.reserve(256);
  while (inBlock(current)) {
    out.push_back(current);
    incrementIP(current);
  }
  return out;
}

util::Result<std::vector<IPv4>> IPsToScan() {
  auto interfaces = interfaceIPsOnScannableSubnets();
  if (!interfaces) return interfaces.error();
  std::vector<IPv4> out;
  std::unordered_set<std::string> listed;
  for (const IPv4& ip : interfaces.value()) {
    for (const IPv4& candidate : ipsInIPv4Subnet(ip)) {
      // Only the first occurrence of a dotted text is kept, so a repeated block keeps the position
      // of its first interface.
      if (listed.insert(candidate.String()).second) out.push_back(candidate);
    }
  }
  return out;
}

util::Status ScanConcurrent(const ScanCallback& callback) {
  auto list = IPsToScan();
  if (!list) return list.error();
  const std::vector<IPv4>& all = list.value();
  // A fixed pool hands every address to exactly one worker; joining the pool is the wait for
  // the last callback.
  std::atomic<std::size_t> next{0};
  {
    // Each jthread joins when it is destroyed, so leaving this block waits for the last callback.
    // next and all outlive the block.
    std::vector<std::jthread> workers;
    // An empty list gives width 0, so no thread starts and the inline call below finds nothing to
    // do.
    const std::size_t width = std::min(kMaxConcurrentScans, all.size());
    workers.reserve(width);
    const auto work = [&] {
      // next++ is an atomic fetch-add, so every index goes to exactly one worker, and a worker
      // stops once the index reaches the list size.
      for (std::size_t i; (i = next++) < all.size();) callback(all[i]);
    };
    for (std::size_t w = 0; w < width; ++w) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        // Out of threads: the workers that did start share the whole list between them.
        break;
      }
    }
    // If not a single thread could start, the calling thread runs the whole list itself.
    if (workers.empty()) work();
  }
  return util::Ok();
}

}  // namespace qv::ipscan
