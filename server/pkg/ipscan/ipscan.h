// Turns this machine's IPv4 addresses into the neighbour addresses worth probing (the whole /24
// around each usable interface address) and runs a caller's callback once per address with
// bounded parallelism. Knows nothing about devices.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/util/result.h"

namespace qv::ipscan {

struct IPv4 {
  std::array<std::uint8_t, 4> octets{};

  // Dotted decimal; also the identity of an address when de-duplicating.
  std::string String() const;
  // Accepts dotted decimal only ("192.168.1.20").
  static std::optional<IPv4> Parse(std::string_view text);
  friend auto operator<=>(const IPv4&, const IPv4&) = default;
};

// At most this many callbacks run at once.
inline constexpr std::size_t kMaxConcurrentScans = 200;

// Lists the interface addresses, each as "address/prefix" text ("192.168.1.23/24",
// "fe80::1/64"), in the order the system reports them. Replaceable so tests never touch the
// machine's own interfaces; the default asks getifaddrs.
using InterfaceAddrsFunc = std::function<util::Result<std::vector<std::string>>()>;
extern InterfaceAddrsFunc interfaceAddrs;
util::Result<std::vector<std::string>> systemInterfaceAddrs();

using ScanCallback = std::function<void(const IPv4&)>;

// Runs `callback` once for every address of IPsToScan, at most kMaxConcurrentScans at a time,
// and returns when every call has returned. A failure to list the interfaces is returned
// unchanged and no callback runs.
util::Status ScanConcurrent(const ScanCallback& callback);

// The ordered, de-duplicated scan list: each qualifying interface's /24, block after block.
util::Result<std::vector<IPv4>> IPsToScan();

// This machine's interface addresses that qualify for a scan; entries that do not parse are
// skipped silently.
util::Result<std::vector<IPv4>> interfaceIPsOnScannableSubnets();

// True for addresses whose neighbourhood is never scanned: anything without an IPv4 form
// (IPv4-mapped IPv6 counts as IPv4), loopback, link-local unicast and multicast, unspecified.
// Also true for text that is no address at all.
bool shouldSkipIPSubnetScan(std::string_view address);

// The 256 addresses a.b.c.0 through a.b.c.255 of the block that holds `ip`, ascending.
std::vector<IPv4> ipsInIPv4Subnet(const IPv4& ip);

// Adds one, carrying into the octets before the last.
void incrementIP(IPv4& ip);

}  // namespace qv::ipscan
