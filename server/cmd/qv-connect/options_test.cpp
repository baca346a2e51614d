/*
 * Tests the command-line parser, the usage text, opening the log file and setting up logging. The
 * parser tests are case tables, each run under SCOPED_TRACE, and they compare results against
 * kUsage, the exact text Usage gives for the program name "qv-connect". The file tests work inside
 * a TempDir that is deleted when it goes out of scope. In the logging tests the EXPECT_EXIT regex
 * checks only what reached standard error; the parent then reads back the file or terminal that
 * the child wrote to.
 */
#include "server/cmd/qv-connect/options.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "server/pkg/log/log.h"

namespace qv::cmd {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

// Only log-level carries a default suffix, because the default for output is empty.
constexpr std::string_view kUsage =
    "Usage of qv-connect:\n"
    "  -log-level string\n"
    "        log level (info, debug, error) (default \"debug\")\n"
    "  -output string\n"
    "        log file path\n";

TEST(ParseCommandLineTest, Accepted) {
  // Values such as "warn" or "-h" pass here because the parser checks no value; SetUpLogging is
  // where levels are judged.
  const struct {
    std::string_view name;
    std::vector<std::string_view> args;
    std::string_view output;
    std::string_view log_level;
  } kCases[] = {
      {"no options", {}, "", "debug"},
      {"value as next argument", {"-output", "a.log", "-log-level", "info"}, "a.log", "info"},
      {"value after equals", {"-output=a.log", "-log-level=error"}, "a.log", "error"},
      {"two dashes", {"--output", "a.log", "--log-level=warn"}, "a.log", "warn"},
      {"next argument taken even with a dash", {"-output", "-log-level"}, "-log-level", "debug"},
      {"empty value after equals", {"-output=", "-log-level=info"}, "", "info"},
      {"only the first equals splits", {"-output=a=b"}, "a=b", "debug"},
      {"last one wins", {"-output", "a", "-output", "b"}, "b", "debug"},
      {"stops at a non-option",
       {"-log-level", "info", "serve", "-output", "x", "-bogus"},
       "",
       "info"},
      {"stops after a bare double dash", {"--", "-output", "x"}, "", "debug"},
      {"single dash is not an option", {"-", "-output", "x"}, "", "debug"},
      {"help after the stop is ignored", {"run", "-h"}, "", "debug"},
      {"help word as a value", {"-log-level", "-h"}, "", "-h"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const CommandLine got = ParseCommandLine("qv-connect", c.args);
    // ASSERT ends this case and prints the complaint, since the lines after it dereference
    // options.
    ASSERT_TRUE(got.options.has_value()) << got.message;
    EXPECT_EQ(got.options->output, c.output);
    EXPECT_EQ(got.options->log_level, c.log_level);
  }
}

TEST(ParseCommandLineTest, HelpAndMalformed) {
  const struct {
    std::string_view name;
    std::vector<std::string_view> args;
    int status;
    std::string_view complaint;  // the line before the usage; empty for help
  } kCases[] = {
      {"-h", {"-h"}, 0, ""},
      {"-help", {"-help"}, 0, ""},
      {"--help", {"--help"}, 0, ""},
      {"help after an option", {"-output", "x", "--h"}, 0, ""},
      {"unknown option", {"-verbose"}, 2, "option provided but not defined: -verbose"},
      {"unknown option with value", {"--port=1"}, 2, "option provided but not defined: -port"},
      {"unknown before help", {"-x", "-h"}, 2, "option provided but not defined: -x"},
      {"missing value", {"-log-level", "info", "-output"}, 2, "option needs an argument: -output"},
      {"three dashes", {"---output", "x"}, 2, "bad option syntax: ---output"},
      {"no name", {"-=x"}, 2, "bad option syntax: -=x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const CommandLine got = ParseCommandLine("qv-connect", c.args);
    EXPECT_FALSE(got.options.has_value());
    EXPECT_EQ(got.exit_status, c.status);
    // A help request gives the usage on its own; a malformed line gives the complaint, a newline,
    // then the usage.
    const std::string want =
        c.complaint.empty() ? std::string(kUsage) : std::string(c.complaint) + "\n" + kUsage.data();
    EXPECT_EQ(got.message, want);
  }
}

TEST(UsageTest, NamesTheProgramAsCalled) {
  EXPECT_THAT(Usage("/opt/bin/qv-connect"),
              ::testing::StartsWith("Usage of /opt/bin/qv-connect:\n"));
}

class TempDir {
 public:
  // mkdtemp rewrites the trailing XXXXXX in place, so tmpl ends up holding the created directory;
  // a failure is recorded and the test continues with the unaltered template.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-log-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  // remove_all also deletes any files the test left in the directory.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// 0666 less each umask: 022 gives 0644, 0 gives 0666 and 077 gives 0600.
TEST(OpenLogFileTest, CreatesWithModeLessUmask) {
  const struct {
    mode_t umask;
    mode_t want;
  } kCases[] = {{022, 0644}, {0, 0666}, {077, 0600}};
  const TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.umask);
    const std::string path = dir / ("mode" + std::to_string(c.umask));
    // The mask is changed only around the open and restored at once, so the rest of the test
    // process keeps its own mask.
    const mode_t old = ::umask(c.umask);
    const auto fd = OpenLogFile(path);
    ::umask(old);
    ASSERT_TRUE(fd.has_value()) << fd.error().text();
    struct stat st {};
    ASSERT_EQ(::fstat(fd.value(), &st), 0);
    // Masking with 0777 drops the file-type bits so that only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, c.want);
    const int flags = ::fcntl(fd.value(), F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_NE(flags & O_APPEND, 0);
    ::close(fd.value());
  }
}

TEST(OpenLogFileTest, KeepsEarlierContentAndAppends) {
  const TempDir dir;
  const std::string path = dir / "kept.log";
  // The temporary stream is flushed and closed at the end of this statement, so the earlier line
  // is already on disk before OpenLogFile runs.
  std::ofstream(path) << "earlier line\n";
  const auto fd = OpenLogFile(path);
  ASSERT_TRUE(fd.has_value()) << fd.error().text();
  // Even after a seek to the start, writes land at the end.
  ASSERT_EQ(::lseek(fd.value(), 0, SEEK_SET), 0);
  ASSERT_EQ(::write(fd.value(), "later\n", 6), 6);
  ::close(fd.value());
  EXPECT_EQ(ReadFile(path), "earlier line\nlater\n");
}

TEST(OpenLogFileTest, ErrorNamesThePath) {
  const TempDir dir;
  // The "missing" subdirectory is never created, so the open fails with ENOENT.
  const std::string path = dir / "missing/x.log";
  const auto fd = OpenLogFile(path);
  ASSERT_FALSE(fd.has_value());
  // The expected text is the generic category's message for ENOENT, placed after the path.
  EXPECT_EQ(fd.error().text(), "open " + path + ": No such file or directory");
}

// Each runs the set-up in a child process, since it changes the process-wide logger and may end
// the process.
TEST(SetUpLoggingTest, UnknownLevelIsFatalAndQuotesTheName) {
  // An unknown level exits with code 1 and prints one fatal line on standard error; the quotes
  // around the name are backslash-escaped inside msg, and each "\\\\" in the source becomes "\\"
  // in the regex, which matches a single backslash.
  EXPECT_EXIT(SetUpLogging({.output = "", .log_level = "verbose"}), ExitedWithCode(1),
              "^time=\"[^\"]+\" level=fatal msg=\"not a valid log level: \\\\\"verbose\\\\\"\"\n$");
}

TEST(SetUpLoggingTest, UnopenableFileIsFatal) {
  const TempDir dir;
  const std::string path = dir / "missing/x.log";
  // The path is spliced into the regex as it stands, and the line must end right after the error
  // text.
  EXPECT_EXIT(SetUpLogging({.output = path, .log_level = "debug"}), ExitedWithCode(1),
              "level=fatal msg=\"Unable to open specified file for output: open " + path +
                  ": No such file or directory\"\n$");
}

TEST(SetUpLoggingTest, LinesMoveToTheFileAfterTheNotice) {
  const TempDir dir;
  const std::string path = dir / "qv.log";
  std::ofstream(path) << "earlier line\n";
  // "INFO" in capitals is accepted, because the child reaches _Exit(0). Only the notice appears on
  // standard error, since it is written before the destination moves.
  EXPECT_EXIT(
      {
        SetUpLogging({.output = path, .log_level = "INFO"});
        log::Info("Listening on port ", 10443);
        log::Debug("below the level");
        std::_Exit(0);
      },
      ExitedWithCode(0),
      "^time=\"[^\"]+\" level=info msg=\"Directing logs to file: " + path + "\"\n$");
  // The file keeps its earlier line and gains only the info line in plain form; the debug line
  // falls below the level and is dropped.
  EXPECT_THAT(ReadFile(path), ::testing::MatchesRegex(
                                  "earlier line\n"
                                  "time=\"[^\"]+\" level=info msg=\"Listening on port 10443\"\n"));
}

TEST(SetUpLoggingTest, AtLevelErrorTheNoticeIsNotWritten) {
  const TempDir dir;
  const std::string path = dir / "qv.log";
  // At level error the info notice is dropped as well, so standard error stays empty ("^$").
  EXPECT_EXIT(
      {
        SetUpLogging({.output = path, .log_level = "error"});
        log::Warning("below the level");
        log::Error("kept");
        std::_Exit(0);
      },
      ExitedWithCode(0), "^$");
  EXPECT_THAT(ReadFile(path), ::testing::MatchesRegex("time=\"[^\"]+\" level=error msg=kept\n"));
}

TEST(SetUpLoggingTest, LinesToATerminalDeviceStayPlain) {
  // A pseudo-terminal gives a terminal device that can be named as the output path and read back
  // through the master side.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave_path = ::ptsname(master);
  // Raw, so the terminal hands back exactly what was written; held open so the mode stays.
  const int slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  // At level warning the notice stays unwritten, so the terminal device gets the first line.
  EXPECT_EXIT(
      {
        SetUpLogging({.output = slave_path, .log_level = "warning"});
        log::Warning("on the terminal");
        std::_Exit(0);
      },
      ExitedWithCode(0), "^$");
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[512];
  // The master was just made non-blocking, so this read returns whatever is queued instead of
  // waiting; ASSERT_GT fails the test if nothing arrived.
  const ssize_t n = ::read(master, buf, sizeof buf);
  ASSERT_GT(n, 0);
  // The expected line has no escape sequences: even a terminal destination gets the plain form
  // that SetUpLogging selected.
  EXPECT_THAT(std::string(buf, static_cast<std::size_t>(n)),
              ::testing::MatchesRegex("time=\"[^\"]+\" level=warning msg=\"on the terminal\"\n"));
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace qv::cmd
