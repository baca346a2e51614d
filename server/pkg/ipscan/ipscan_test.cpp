/*
 * Tests install a fixed interface list through FakeInterfaces and check the scan list's order,
 * de-duplication, skip rules, increment carry, the top block, and how listing errors pass up. The
 * ScanConcurrent tests use Gate to hold callbacks open, which shows the 200-callback cap and that
 * each address is called once. One test reads the real machine's interfaces.
 */
#include "server/pkg/ipscan/ipscan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qv::ipscan {
namespace {

using namespace std::chrono_literals;

// Puts a fixed interface list in the slot for the life of the object.
class FakeInterfaces {
 public:
  // std::exchange installs a lambda that returns a copy of result and keeps the previous function,
  // which the destructor restores. A fake declared inside a loop body is therefore undone at the
  // end of each iteration.
  explicit FakeInterfaces(util::Result<std::vector<std::string>> result)
      : saved_(std::exchange(interfaceAddrs, [result] { return result; })) {}
  ~FakeInterfaces() { interfaceAddrs = std::move(saved_); }

 private:
  InterfaceAddrsFunc saved_;
};

// Dotted texts let EXPECT_EQ print readable differences.
std::vector<std::string> Texts(const std::vector<IPv4>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.String());
  return out;
}

std::vector<std::string> Block(const std::string& prefix) {
  std::vector<std::string> out;
  for (int i = 0; i < 256; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(IPsToScanTest, BlocksFromInterfaceList) {
  const struct {
    const char* name;
    std::vector<std::string> interfaces;
    std::vector<std::string> want;
  } kCases[] = {
      {"whole /24 incl. network, own and broadcast", {"192.168.1.23/24"}, Block("192.168.1.")},
      {"wider prefix still one /24", {"10.0.5.7/16"}, Block("10.0.5.")},
      {"narrower prefix still whole /24", {"192.168.1.9/30"}, Block("192.168.1.")},
      {"same block once", {"192.168.1.10/24", "192.168.1.11/24"}, Block("192.168.1.")},
      {"blocks in interface order",
       {"192.168.1.10/24", "10.1.1.1/24"},
       Concat(Block("192.168.1."), Block("10.1.1."))},
      {"repeated block keeps its first position",
       {"10.1.1.1/24", "192.168.1.10/24", "10.1.1.200/24"},
       Concat(Block("10.1.1."), Block("192.168.1."))},
      {"IPv4-mapped IPv6 counts as IPv4", {"::ffff:192.168.7.7/120"}, Block("192.168.7.")},
      {"only unscannable addresses",
       {"127.0.0.1/8", "169.254.3.4/16", "::1/128", "fe80::1/64", "224.0.0.251/24", "0.0.0.0/0"},
       {}},
      {"unparseable entries skipped",
       {"garbage", "192.168.1.5", "192.168.1.5/40", "192.168.1.5/x", "/24", "172.16.0.9/24"},
       Block("172.16.0.")},
      {"multicast outside 224.0.0/24 qualifies", {"224.0.1.5/24"}, Block("224.0.1.")},
      {"no interfaces", {}, {}},
  };
  // SCOPED_TRACE names the failing case, and each case gets its own fake.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeInterfaces fake(c.interfaces);
    auto got = IPsToScan();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Texts(got.value()), c.want);
  }
}

TEST(IPsToScanTest, InterfaceListingErrorPassesUp) {
  FakeInterfaces fake(util::Error("no interfaces for you"));
  auto got = IPsToScan();
  ASSERT_FALSE(got.has_value());
  // The error text must arrive unchanged.
  EXPECT_EQ(got.error().text(), "no interfaces for you");
}

// 2001:db8::5 is skipped only because it lacks an IPv4 form, and 169.253 and 224.0.1 fall outside
// the skipped ranges.
TEST(ShouldSkipIPSubnetScanTest, Rules) {
  const struct {
    const char* address;
    bool skip;
  } kCases[] = {
      {"192.168.1.23", false},    {"8.8.4.4", false},       {"10.0.0.1", false},
      {"127.0.0.1", true},        {"127.255.0.9", true},    {"169.254.10.1", true},
      {"169.253.10.1", false},    {"224.0.0.1", true},      {"224.0.1.1", false},
      {"0.0.0.0", true},          {"0.0.0.1", false},       {"::1", true},
      {"fe80::1", true},          {"2001:db8::5", true},    {"::ffff:10.0.0.1", false},
      {"::ffff:127.0.0.1", true}, {"not an address", true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(shouldSkipIPSubnetScan(c.address), c.skip) << c.address;
  }
}

TEST(IncrementIPTest, CarriesIntoEarlierOctets) {
  const struct {
    const char* from;
    const char* to;
  } kCases[] = {
      {"10.0.0.1", "10.0.0.2"},
      {"10.0.0.255", "10.0.1.0"},
      {"10.255.255.255", "11.0.0.0"},
      {"255.255.255.255", "0.0.0.0"},
  };
  for (const auto& c : kCases) {
    auto ip = IPv4::Parse(c.from);
    ASSERT_TRUE(ip);
    incrementIP(*ip);
    EXPECT_EQ(ip->String(), c.to) << c.from;
  }
}

TEST(IpsInIPv4SubnetTest, TopBlockEndsWhenCarryWrapsAround) {
  EXPECT_EQ(Texts(ipsInIPv4Subnet(*IPv4::Parse("255.255.255.7"))), Block("255.255.255."));
}

TEST(ScanConcurrentTest, ListingErrorStartsNothing) {
  FakeInterfaces fake(util::Error("netlink: permission denied"));
  std::atomic<int> calls{0};
  const auto status = ScanConcurrent([&](const IPv4&) { ++calls; });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "netlink: permission denied");
  EXPECT_EQ(calls, 0);
}

// Every entry is skipped, so the list is empty and the zero-width path runs with no calls.
TEST(ScanConcurrentTest, NoQualifyingInterfaceIsSuccessWithoutCalls) {
  FakeInterfaces fake(std::vector<std::string>{"127.0.0.1/8", "::1/128", "169.254.1.1/16"});
  std::atomic<int> calls{0};
  EXPECT_TRUE(ScanConcurrent([&](const IPv4&) { ++calls; }).has_value());
  EXPECT_EQ(calls, 0);
}

// Callbacks that hold until the test lets a given number of them go.
class Gate {
 public:
  // Records the address and the running counts, then blocks until a release token exists or the
  // gate is open. A token is consumed only while the gate is closed, and every change wakes the
  // waiters.
  void Enter(const IPv4& ip) {
    std::unique_lock lock(mu_);
    seen_[ip.String()]++;
    ++running_;
    ++started_;
    max_running_ = std::max(max_running_, running_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ > 0 || open_; });
    if (!open_) --released_;
    --running_;
    changed_.notify_all();
  }
  // Waits (bounded) until `pred` holds over (running, started).
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu_);
    // Returns false after 10 seconds, so a hung scan fails an assertion instead of stalling the
    // suite.
    return changed_.wait_for(lock, 10s, [&] { return pred(running_, started_); });
  }
  // Lets exactly one blocked callback return.
  void ReleaseOne() {
    std::lock_guard lock(mu_);
    ++released_;
    changed_.notify_all();
  }
  void OpenAll() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int max_running() {
    std::lock_guard lock(mu_);
    return max_running_;
  }
  std::map<std::string, int> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, int> seen_;
  // running_ counts callbacks inside Enter, started_ counts all entries, max_running_ holds the
  // peak and released_ holds unconsumed tokens.
  int running_ = 0, started_ = 0, max_running_ = 0, released_ = 0;
  bool open_ = false;
};

// Two /24 blocks make 512 addresses. With every callback blocked, reaching exactly 200 running
// shows the cap. Releasing one must produce 201 starts with 200 still running, which shows the
// freed worker takes the next address.
TEST(ScanConcurrentTest, AtMost200CallbacksAndEveryAddressOnce) {
  FakeInterfaces fake(std::vector<std::string>{"192.168.1.10/24", "10.1.1.1/24"});
  Gate gate;
  auto scan = std::async(std::launch::async,
                         [&] { return ScanConcurrent([&](const IPv4& ip) { gate.Enter(ip); }); });

  ASSERT_TRUE(gate.WaitFor([](int running, int) { return running == 200; }));
  // A timeout on a zero wait shows that ScanConcurrent is still waiting for the blocked callbacks.
  EXPECT_EQ(scan.wait_for(0s), std::future_status::timeout) << "returned while callbacks block";

  gate.ReleaseOne();
  ASSERT_TRUE(
      gate.WaitFor([](int running, int started) { return started == 201 && running == 200; }));

  gate.OpenAll();
  ASSERT_EQ(scan.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(scan.get().has_value());
  // The peak must never have passed 200.
  EXPECT_EQ(gate.max_running(), 200);

  const auto seen = gate.seen();
  EXPECT_EQ(seen.size(), 512u);
  // Each of the 512 addresses must have been seen exactly once.
  for (const auto& [ip, count] : seen) EXPECT_EQ(count, 1) << ip;
}

TEST(SystemInterfaceAddrsTest, EntriesAreAddressSlashPrefix) {
  auto entries = systemInterfaceAddrs();
  ASSERT_TRUE(entries.has_value()) << entries.error().text();
  for (const std::string& entry : entries.value()) {
    const auto slash = entry.find('/');
    ASSERT_NE(slash, std::string::npos) << entry;
    // Prefixes must lie between 0 and 128, the range that prefixLength can produce for IPv4 and
    // IPv6 masks.
    const int prefix = std::stoi(entry.substr(slash + 1));
    EXPECT_GE(prefix, 0) << entry;
    EXPECT_LE(prefix, 128) << entry;
  }
}

}  // namespace
}  // namespace qv::ipscan
