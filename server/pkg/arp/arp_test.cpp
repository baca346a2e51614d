/*
 * Tests MAC normalisation, the field rules of ParseTable on mixed lines, that Table asks its
 * runner for exactly "arp -an" and turns a failed run into no table, and ExecRunner against real
 * commands.
 */
#include "server/pkg/arp/arp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::arp {
namespace {

// Answers with canned output and remembers what it was asked to run.
class FakeRunner final : public CommandRunner {
 public:
  explicit FakeRunner(util::Result<std::string> reply) : reply_(std::move(reply)) {}
  util::Result<std::string> Run(const std::string& command,
                                const std::vector<std::string>& args) const override {
    // Each call is stored as the command followed by its arguments joined with spaces; calls_ is
    // mutable because Run is const.
    calls_.push_back(command);
    for (const auto& a : args) calls_.back() += " " + a;
    return reply_;
  }
  mutable std::vector<std::string> calls_;

 private:
  util::Result<std::string> reply_;
};

TEST(NormalizeMACAddrTest, Forms) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"0:1b:63:84:45:e6", "00:1b:63:84:45:e6"},
      {"0-1B-63-84-45-E6", "00:1b:63:84:45:e6"},
      {"00:1B:63:84:45:E6", "00:1b:63:84:45:e6"},
      {"a:b:c:d:e:f", "0a:0b:0c:0d:0e:0f"},
      {"1:2-3", "01:02:03"},
      {"abc:1", "abc:01"},
      {"::", "00:00:00"},
      {"", "00"},
  };
  // The last three cases show the edges: a long part is kept as is, "::" gives three empty parts
  // padded to "00", and "" gives "00".
  for (const auto& c : kCases) EXPECT_EQ(normalizeMACAddr(c.in), c.want) << c.in;
}

TEST(ParseTableTest, FieldRules) {
  const std::string output =
      "? (192.168.1.1) at 0:1b:63:84:45:e6 [ether] on eth0\n"
      "? (192.168.1.2) at (incomplete) on eth0\n"
      "? (192.168.1.4) at <incomplete> on eth0\n"
      "short line here\n"
      "\n"
      "? (192.168.1.3) at AA-BB-CC-DD-EE-0F [ether] on eth1\n"
      "? (192.168.1.1) at 00:11:22:33:44:55 [ether] on eth1\n"
      "  ?   (10.0.0.9)\tat  1:2:3:4:5:6";
  const MACTable want = {
      {"192.168.1.1", "00:11:22:33:44:55"},  // the later line wins
      {"192.168.1.3", "aa:bb:cc:dd:ee:0f"},
      {"10.0.0.9", "01:02:03:04:05:06"},
  };
  EXPECT_EQ(ParseTable(output), want);
}

TEST(TableTest, RunsArpWithNumericAllFlag) {
  FakeRunner runner(std::string("? (10.1.2.3) at 0:1:2:3:4:5 [ether] on br0\n"));
  const auto table = Table(runner);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(*table, (MACTable{{"10.1.2.3", "00:01:02:03:04:05"}}));
  EXPECT_EQ(runner.calls_, std::vector<std::string>{"arp -an"});
}

TEST(TableTest, FailedCommandGivesNoMap) {
  FakeRunner runner(util::Error("arp: exit status 1"));
  EXPECT_FALSE(Table(runner).has_value());
}

TEST(ExecRunnerTest, CapturesStdoutAndReportsFailures) {
  const ExecRunner runner;
  // Each argument reaches printf whole, so "a b" stays one argument and "$(echo no shell)" comes
  // back literally.
  auto out = runner.Run("printf", {"%s|%s", "a b", "$(echo no shell)"});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out.value(), "a b|$(echo no shell)");

  auto failed = runner.Run("false", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "false: exit status 1");

  // A name not found through PATH fails at the spawn, before any output or status.
  EXPECT_FALSE(runner.Run("qv-no-such-command", {}).has_value());
}

// The real command, in whatever namespace the test runs: the table may be empty, but running
// and parsing it must work.
TEST(TableTest, RealArpCommandParses) {
  // The command is run directly as well, so each parsed address can be checked against the raw
  // text it came from.
  auto raw = ExecRunner{}.Run("arp", {"-an"});
  ASSERT_TRUE(raw.has_value()) << raw.error().text();
  const auto table = Table();
  ASSERT_TRUE(table.has_value());
  for (const auto& [ip, mac] : *table) {
    EXPECT_NE(raw.value().find("(" + ip + ")"), std::string::npos) << ip;
    // A normalised MAC holds only lowercase hex digits and colons.
    EXPECT_EQ(mac.find_first_not_of("0123456789abcdef:"), std::string::npos) << mac;
  }
}

}  // namespace
}  // namespace qv::arp
