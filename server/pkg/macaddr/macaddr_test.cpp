/*
 * Feeds canned `arp` output through a CommandRunner to check that UpdateCache replaces the whole
 * snapshot, that Lookup returns normalised MAC addresses, and that lookups run alongside
 * replacements only ever see complete tables.
 */
#include "server/pkg/macaddr/macaddr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qv::macaddr {
namespace {

class CannedArp final : public arp::CommandRunner {
 public:
  explicit CannedArp(util::Result<std::string> reply) : reply_(std::move(reply)) {}
  // The same reply, success or error, comes back whatever command and arguments are asked for.
  util::Result<std::string> Run(const std::string&,
                                const std::vector<std::string>&) const override {
    return reply_;
  }

 private:
  util::Result<std::string> reply_;
};

TEST(MacaddrTest, SnapshotIsReplacedWhole) {
  UpdateCache(
      CannedArp(std::string("? (192.168.1.5) at 0:1b:63:84:45:e6 [ether] on eth0\n"
                            "? (192.168.1.6) at 0:1b:63:84:45:e7 [ether] on eth0\n")));
  // Single-digit octets are padded, so "0:1b:…" comes back as "00:1b:…".
  EXPECT_EQ(Lookup("192.168.1.5"), "00:1b:63:84:45:e6");
  EXPECT_EQ(Lookup("192.168.1.7"), "");

  UpdateCache(CannedArp(std::string("? (192.168.1.7) at 2:0:0:0:0:1 [ether] on eth0\n")));
  EXPECT_EQ(Lookup("192.168.1.5"), "") << "entries of the old snapshot must be gone";
  EXPECT_EQ(Lookup("192.168.1.7"), "02:00:00:00:00:01");

  UpdateCache(CannedArp(util::Error("exec: \"arp\": not found")));
  EXPECT_EQ(Lookup("192.168.1.7"), "") << "a failed run leaves no table";
}

// Lookups racing replacements must always see one whole snapshot (run under TSan/ASan).
TEST(MacaddrTest, LookupsDuringReplacementSeeWholeSnapshots) {
  const CannedArp first(std::string("? (10.0.0.1) at 0:0:0:0:0:1 [ether] on eth0\n"));
  const CannedArp second(std::string("? (10.0.0.1) at 0:0:0:0:0:2 [ether] on eth0\n"));
  UpdateCache(first);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::string mac = Lookup("10.0.0.1");
        // Anything other than one of the two whole addresses counts as bad, including empty text,
        // which would mean a lookup found no table.
        if (mac != "00:00:00:00:00:01" && mac != "00:00:00:00:00:02") ++bad;
      }
    });
  }
  // Odd i installs first and even i installs second, so the snapshot keeps alternating while the
  // readers run.
  for (int i = 0; i < 500; ++i) UpdateCache(i % 2 ? first : second);
  stop = true;
  // Clearing the vector joins the readers, so bad is final before it is checked.
  readers.clear();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace qv::macaddr
