/*
 * Tests the logger from the pure line formatters up to a Logger built on descriptors the test
 * owns: pipes, a raw pseudo-terminal and /dev/full stand in for the destination, so output can be
 * read back and checked exactly. The formatter tests pass a fixed time, offset or elapsed count,
 * so the expected lines are literal. The Logger tests write first and then Drain, which depends on
 * Write finishing its write before returning. Fatal runs in death tests because it ends the
 * process.
 */
#include "server/pkg/log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/pkg/log/logger.h"

namespace qv::log {
namespace {

using namespace std::chrono;
using detail::Logger;

// Owns a descriptor for the length of a test.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so only one Fd ever closes a given descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Closing the held descriptor first keeps the assignment from leaking it.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { Close(); }
  int get() const { return fd_; }
  // Resetting to -1 makes a second Close, or the destructor after it, do nothing.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe MakePipe() {
  int fds[2];
  // O_CLOEXEC keeps both ends from being inherited across exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
  return {Fd(fds[0]), Fd(fds[1])};
}

// Reads what is already in the pipe without waiting for more.
std::string Drain(int fd) {
  // Non-blocking mode makes read fail with EAGAIN once the pipe is empty, which ends the loop
  // instead of waiting; the old flags are put back afterwards. The loop also ends at 0 when every
  // write end is closed.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::fcntl(fd, F_SETFL, flags);
  return out;
}

Logger NewLogger(int destination, int errors) {
  // Starting the clock now keeps elapsed near zero; tests that need a known elapsed value build
  // the Logger themselves.
  return Logger(destination, errors, steady_clock::now());
}

sys_seconds At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  // Civil fields read as UTC: At(2021, 3, 4, 14, 15, 2) is 14:15:02 UTC.
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// The local stamp is time plus offset: 14:15:02 UTC at -5h prints as 09:15:02-05:00, a zero offset
// prints as Z, and 20:01:09 on 28 February 2020 at +5:30 becomes 01:31:09 on the 29th, a leap day.
// A colon, non-ASCII bytes or a newline make msg quoted.
TEST(FormatPlainTest, Lines) {
  const struct {
    std::string_view name;
    Level level;
    std::string_view message;
    sys_seconds time;
    seconds offset;
    std::string_view want;
  } kCases[] = {
      {"west of UTC", Level::kInfo, "Directing logs to file: /tmp/x.log", At(2021, 3, 4, 14, 15, 2),
       hours{-5},
       "time=\"2021-03-04T09:15:02-05:00\" level=info msg=\"Directing logs to file: "
       "/tmp/x.log\"\n"},
      {"UTC is Z", Level::kError, "failed", At(2021, 3, 4, 14, 15, 2), seconds{0},
       "time=\"2021-03-04T14:15:02Z\" level=error msg=failed\n"},
      {"east with minutes crosses midnight", Level::kDebug, "x", At(2020, 2, 28, 20, 1, 9),
       hours{5} + minutes{30}, "time=\"2020-02-29T01:31:09+05:30\" level=debug msg=x\n"},
      {"west crosses into previous year", Level::kTrace, "x", At(2022, 1, 1, 3, 0, 0),
       hours{-9} - minutes{30}, "time=\"2021-12-31T17:30:00-09:30\" level=trace msg=x\n"},
      {"empty message left out", Level::kWarning, "", At(2021, 3, 4, 14, 15, 2), seconds{0},
       "time=\"2021-03-04T14:15:02Z\" level=warning\n"},
      {"every bare character", Level::kInfo, "azAZ09-./@^_+", At(2021, 3, 4, 14, 15, 2), seconds{0},
       "time=\"2021-03-04T14:15:02Z\" level=info msg=azAZ09-./@^_+\n"},
      {"colon quotes", Level::kFatal, "a:b", At(2021, 3, 4, 14, 15, 2), seconds{0},
       "time=\"2021-03-04T14:15:02Z\" level=fatal msg=\"a:b\"\n"},
      {"non-ASCII quotes", Level::kPanic, "caf\xc3\xa9", At(2021, 3, 4, 14, 15, 2), seconds{0},
       "time=\"2021-03-04T14:15:02Z\" level=panic msg=\"caf\xc3\xa9\"\n"},
      {"trailing newline kept and escaped", Level::kInfo, "done\n", At(2021, 3, 4, 14, 15, 2),
       seconds{0}, "time=\"2021-03-04T14:15:02Z\" level=info msg=\"done\\n\"\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::FormatPlain(c.level, c.message, c.time, c.offset), c.want);
  }
}

// Bytes are checked as UTF-8 one sequence at a time: a byte that starts no valid sequence is
// written as \xHH and decoding resumes at the next byte, so "(b" after a bad \xc3 stays plain.
// Overlong forms, surrogates and code points above U+10FFFF count as invalid; valid but
// non-printing characters are written by code point.
TEST(QuoteTest, Escapes) {
  const struct {
    std::string_view name;
    std::string_view text;
    std::string_view want;
  } kCases[] = {
      {"empty", "", R"("")"},
      {"quote and backslash", R"(say "a\b")", R"("say \"a\\b\"")"},
      {"letter escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control bytes", std::string_view("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"printable non-ASCII kept", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
      {"combining mark kept", "e\xcc\x81", "\"e\xcc\x81\""},
      {"invalid bytes one by one", "a\xff\xc3(b", R"("a\xff\xc3(b")"},
      {"truncated sequence at the end", "x\xe2\x9c", R"("x\xe2\x9c")"},
      {"overlong form", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"format character past the BMP", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::Quote(c.text), c.want);
  }
}

// Padding counts characters, not bytes: "hello" gets 39 spaces to reach 44; "café" is five bytes
// but four characters, so it gets 40. Only one trailing newline is dropped, so "two\n\n" keeps
// "two\n", four characters, followed by 40 spaces. The 50-character message is longer than 44 and
// gets no padding, and an elapsed time of 12345 widens the bracket past four digits.
TEST(FormatTerminalTest, Lines) {
  const std::string pad40(40, ' ');
  const std::string long_message(50, 'm');
  const struct {
    std::string_view name;
    Level level;
    std::string_view message;
    seconds elapsed;
    std::string want;
  } kCases[] = {
      {"padded to 44", Level::kInfo, "hello", seconds{3},
       "\x1b[36mINFO\x1b[0m[0003] hello" + std::string(39, ' ') + " \n"},
      {"one trailing newline dropped", Level::kWarning, "two\n\n", seconds{0},
       "\x1b[33mWARN\x1b[0m[0000] two\n" + pad40 + " \n"},
      {"long message and elapsed past four digits", Level::kError, long_message, seconds{12345},
       "\x1b[31mERRO\x1b[0m[12345] " + long_message + " \n"},
      {"padding counts characters", Level::kDebug, "caf\xc3\xa9", seconds{59},
       "\x1b[37mDEBU\x1b[0m[0059] caf\xc3\xa9" + pad40 + " \n"},
      {"empty", Level::kFatal, "", seconds{1}, "\x1b[31mFATA\x1b[0m[0001] " + pad40 + "     \n"},
      {"panic", Level::kPanic, "p", seconds{1},
       "\x1b[31mPANI\x1b[0m[0001] p" + std::string(43, ' ') + " \n"},
      {"trace", Level::kTrace, "t", seconds{1},
       "\x1b[37mTRAC\x1b[0m[0001] t" + std::string(43, ' ') + " \n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::FormatTerminal(c.level, c.message, c.elapsed), c.want);
  }
}

// Rejecting "info " and "warnings" shows that names are neither trimmed nor matched by prefix.
TEST(ParseLevelTest, Names) {
  const struct {
    std::string_view name;
    Level want;
  } kAccepted[] = {
      {"panic", Level::kPanic},  {"FATAL", Level::kFatal},     {"error", Level::kError},
      {"warn", Level::kWarning}, {"Warning", Level::kWarning}, {"INFO", Level::kInfo},
      {"info", Level::kInfo},    {"DeBuG", Level::kDebug},     {"trace", Level::kTrace},
  };
  for (const auto& c : kAccepted) {
    SCOPED_TRACE(c.name);
    const auto got = ParseLevel(c.name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got.value(), c.want);
  }
  const struct {
    std::string_view name;
    std::string_view want;
  } kRejected[] = {
      {"verbose", R"(not a valid log level: "verbose")"},
      {"", R"(not a valid log level: "")"},
      {"info ", R"(not a valid log level: "info ")"},
      {"warnings", R"(not a valid log level: "warnings")"},
  };
  for (const auto& c : kRejected) {
    SCOPED_TRACE(c.name);
    const auto got = ParseLevel(c.name);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(MessageTest, PiecesJoinWithoutSpaces) {
  // Numbers take their shortest round-trip form, so 160.0 becomes "160"; a char goes in as a
  // character, a bool as a word and an Error as its text.
  EXPECT_EQ(detail::Concat("Device(", std::string("a"), ": b)", std::string_view(" - "), 42, ' ',
                           -7L, ' ', 183.2, ' ', 160.0, true, '/', util::Error("boom")),
            "Device(a: b) - 42 -7 183.2 160true/boom");
}

TEST(LoggerTest, FiltersByLevelAndTakesChangesAtOnce) {
  Pipe out = MakePipe();
  Logger logger = NewLogger(out.write.get(), out.write.get());
  logger.SetPlainFormat();
  logger.SetLevel(Level::kError);
  // Levels run from panic at 0 to trace at 6, and a level is enabled when it is at or below the
  // set one, so error lets fatal through but not warning.
  EXPECT_FALSE(logger.Enabled(Level::kWarning));
  EXPECT_TRUE(logger.Enabled(Level::kFatal));
  logger.Write(Level::kInfo, "hidden");
  logger.Write(Level::kDebug, "hidden");
  logger.Write(Level::kError, "shown1");
  // The new level applies from the next Write on; the regex requires exactly the two shown lines,
  // in order.
  logger.SetLevel(Level::kDebug);
  logger.Write(Level::kDebug, "shown2");
  logger.Write(Level::kTrace, "hidden");
  const std::string got = Drain(out.read.get());
  EXPECT_THAT(got, ::testing::MatchesRegex("time=\"[^\"]+\" level=error msg=shown1\n"
                                           "time=\"[^\"]+\" level=debug msg=shown2\n"));
}

// Sets TZ for one test, so the offset written is known.
class ScopedTimeZone {
 public:
  // The old TZ is saved so the destructor can restore it, or unset it if there was none; tzset
  // makes the C library read the new value.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LoggerTest, PlainLineCarriesLocalTimeNow) {
  // POSIX TZ signs run opposite to the printed offset: "XST-5:30" is 5:30 east of UTC, so +05:30.
  const ScopedTimeZone tz("XST-5:30");
  Pipe out = MakePipe();
  Logger logger = NewLogger(out.write.get(), out.write.get());
  const auto before = system_clock::now();
  logger.Write(Level::kInfo, "hi");  // a pipe is no terminal: the default form is plain
  const auto after = system_clock::now();
  const std::string got = Drain(out.read.get());
  ASSERT_THAT(got, ::testing::MatchesRegex("time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:"
                                           "[0-9]{2}\\+05:30\" level=info msg=hi\n"));
  // The stamp is the local wall clock: parse it back and compare with the clock around the write.
  std::tm tm{};
  // Offset 6 skips `time="`, and 19 characters cover YYYY-MM-DDTHH:MM:SS.
  ASSERT_NE(::strptime(got.substr(6, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
  const auto local = sys_days{year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday} +
                     hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  // The parsed wall-clock fields were read as if they were UTC; subtracting the zone offset gives
  // the real UTC second.
  const auto utc = local - hours{5} - minutes{30};
  // The stamp has whole seconds, so both bounds are floored to match.
  EXPECT_GE(utc, floor<seconds>(before));
  EXPECT_LE(utc, floor<seconds>(after));
}

// A pseudo-terminal in raw mode, so what the logger writes arrives unchanged.
struct Pty {
  Fd master;
  Fd slave;
};

// Raw mode turns off output processing, so "\n" reaches the master as "\n" and not as "\r\n". On
// failure both Fds are -1, which callers catch by asserting on the slave.
Pty OpenPty() {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return {};
  }
  Fd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios raw{};
  ::tcgetattr(slave.get(), &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave.get(), TCSANOW, &raw);
  return {std::move(master), std::move(slave)};
}

TEST(LoggerTest, TerminalFormOnlyForATerminalAndUntilPlainIsSet) {
  Pty tty = OpenPty();
  ASSERT_GE(tty.slave.get(), 0);
  // A start seven seconds back makes the elapsed field [0007].
  Logger logger(tty.slave.get(), tty.slave.get(), steady_clock::now() - seconds{7});
  logger.Write(Level::kInfo, "hello\n");
  EXPECT_EQ(Drain(tty.master.get()),
            "\x1b[36mINFO\x1b[0m[0007] hello" + std::string(39, ' ') + " \n");

  logger.SetPlainFormat();
  logger.Write(Level::kInfo, "hello");
  EXPECT_THAT(Drain(tty.master.get()),
              ::testing::MatchesRegex("time=\"[^\"]+\" level=info msg=hello\n"));
}

TEST(LoggerTest, TerminalDecidedAtTheFirstLine) {
  Pty tty = OpenPty();
  ASSERT_GE(tty.slave.get(), 0);
  Pipe out = MakePipe();
  Logger logger = NewLogger(out.write.get(), out.write.get());
  logger.Write(Level::kInfo, "first");
  // The terminal check was already made on the pipe at the first line and the result is kept, so a
  // terminal set afterwards still gets the plain form.
  logger.SetDestination(tty.slave.get());
  logger.Write(Level::kInfo, "second");
  EXPECT_THAT(Drain(out.read.get()),
              ::testing::MatchesRegex("time=\"[^\"]+\" level=info msg=first\n"));
  EXPECT_THAT(Drain(tty.master.get()),
              ::testing::MatchesRegex("time=\"[^\"]+\" level=info msg=second\n"));
}

// A write to /dev/full fails with ENOSPC, and one to a pipe with no reader fails with EPIPE. Two
// writes produce two complaints, which shows the logger keeps running after a lost line and
// reports each failure to error_fd.
TEST(LoggerTest, FailedWriteLosesTheLineAndComplainsOnTheSide) {
  const struct {
    std::string_view name;
    std::function<Fd(Pipe&)> destination;
    std::string_view complaint;
  } kCases[] = {
      {"full device", [](Pipe&) { return Fd(::open("/dev/full", O_WRONLY | O_CLOEXEC)); },
       "Failed to write to log, No space left on device\n"},
      {"reader gone",
       [](Pipe& p) {
         // The read end is closed before any write, so every write hits a pipe with no reader.
         p.read.Close();
         // Ownership moves to dest, which closes the write end when the case ends.
         return std::move(p.write);
       },
       "Failed to write to log, Broken pipe\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Pipe dest_pipe = MakePipe();
    Fd dest = c.destination(dest_pipe);
    ASSERT_GE(dest.get(), 0);
    Pipe errors = MakePipe();
    Logger logger = NewLogger(dest.get(), errors.write.get());
    logger.SetPlainFormat();
    logger.Write(Level::kInfo, "one");
    logger.Write(Level::kInfo, "two");
    EXPECT_EQ(Drain(errors.read.get()), std::string(c.complaint) + std::string(c.complaint));
    // Still running here is the point; SIGPIPE must not be left waiting for the thread either.
    sigset_t pending;
    // The process being alive shows SIGPIPE did not end it; the pending set shows it was not left
    // queued either.
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  }
}

TEST(LoggerTest, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  // Longer than the pipe's atomic write size, so only the lock keeps lines apart.
  const std::string filler(3 * PIPE_BUF, 'x');
  Pipe out = MakePipe();
  Logger logger = NewLogger(out.write.get(), out.write.get());
  logger.SetPlainFormat();

  // Total output far exceeds the pipe's capacity, so reading must run alongside the writers or
  // they would block forever.
  auto reader = std::async(std::launch::async, [fd = out.read.get()] {
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    return all;
  });
  {
    // Each jthread joins when the vector leaves this block, so every line is written before the
    // write end is closed.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          logger.Write(Level::kInfo, "t" + std::to_string(t) + "-" + std::to_string(i) + filler);
        }
      });
    }
  }
  // The last write end closes here, so the reader gets EOF; the logger is not used after this
  // point.
  out.write.Close();
  // The time limit turns a hang into a failure instead of a stuck test.
  ASSERT_EQ(reader.wait_for(seconds{60}), std::future_status::ready);
  const std::string all = reader.get();

  std::set<std::string> seen;
  std::size_t start = 0;
  for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(all.data() + start, end - start);
    const auto msg = line.find(" level=info msg=t");
    ASSERT_NE(msg, std::string_view::npos) << line.substr(0, 80);
    ASSERT_TRUE(line.starts_with("time=\""));
    // The 16 characters of " level=info msg=" are skipped, keeping the leading "t"; the message is
    // letters, digits and '-', so it is not quoted.
    const std::string_view body = line.substr(msg + 16);
    ASSERT_TRUE(body.ends_with(filler)) << body.substr(0, 20);
    const std::string_view tag = body.substr(0, body.size() - filler.size());
    // A tag with an 'x' in it would mean filler from another line had run into this one.
    ASSERT_EQ(tag.find('x'), std::string_view::npos) << tag.substr(0, 20);
    seen.emplace(tag);
  }
  // Parsing ending exactly at the end of the output means no partial line was left over.
  EXPECT_EQ(start, all.size());
  // 400 distinct tags means every line from every thread arrived whole.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

class FatalTest : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for the child, which avoids forking a process
  // that has other threads running.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalTest, WritesTheLineAndEndsWithStatusOne) {
  // Fatal writes through the global logger, which writes to stderr by default, and the regex must
  // match the whole of stderr: one line, quoted because of the colon and spaces.
  EXPECT_EXIT(Fatal("Unable to start: ", util::Error("port taken")), ::testing::ExitedWithCode(1),
              "^time=\"[^\"]+\" level=fatal msg=\"Unable to start: port taken\"\n$");
}

TEST_F(FatalTest, AtLevelPanicEndsWithoutALine) {
  // At panic level the filter drops both lines, but Fatal still exits with 1; the level changes
  // only in the child.
  EXPECT_EXIT(
      {
        SetLevel(Level::kPanic);
        Error("not shown");
        Fatal("not shown either");
      },
      ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace qv::log
