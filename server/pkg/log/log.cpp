/*
 * Formats and writes the process's log lines. The free functions at the end all go to one Logger
 * that is never destroyed. Its Write drops lines above the set level, then under a mutex builds
 * either a plain key=value line with local time and zone offset, or a coloured terminal line with
 * seconds since process start. It writes the line whole with SIGPIPE blocked and reports a failed
 * write on a second descriptor. NeedsQuoting and Quote decide how a value looks in a plain line.
 */
#include "server/pkg/log/log.h"

#include <fmt/format.h>
#include <pthread.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <system_error>

#include "server/pkg/log/logger.h"

namespace qv::log {
namespace detail {
namespace {

struct LevelInfo {
  std::string_view name;
  std::string_view short_name;
  int colour;
};

// Indexed by the numeric value of Level, so the table order is the level order; ParseLevel maps
// names back through the same index. The colours are ANSI codes: 31 red, 33 yellow, 36 cyan, 37
// white.
constexpr LevelInfo kLevels[] = {
    {"panic", "PANI", 31}, {"fatal", "FATA", 31}, {"error", "ERRO", 31}, {"warning", "WARN", 33},
    {"info", "INFO", 36},  {"debug", "DEBU", 37}, {"trace", "TRAC", 37},
};

const LevelInfo& InfoOf(Level level) { return kLevels[static_cast<std::size_t>(level)]; }

std::chrono::steady_clock::time_point ProcessStart() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}
// Taken while the program initialises, so elapsed seconds count from the start of the process
// rather than from the first line.
[[maybe_unused]] const auto kProcessStartTaken = ProcessStart();

// One decoded UTF-8 sequence. An invalid or truncated sequence (overlong forms, surrogates,
// values past U+10FFFF included) decodes as one invalid byte, so the text after it is read on.
struct Rune {
  char32_t value;
  std::size_t width;
  bool valid;
};

// For example, E0 80 AF fails because after E0 the second byte must be at least A0, which shuts
// out overlong forms. E0 decodes as one invalid byte of width 1, then 80 and AF each decode as
// invalid bytes of their own.
Rune DecodeRune(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  const Rune invalid{0, 1, false};
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t width = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    value = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    value = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    value = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  // Only the second byte has a narrowed range; the later ones just need the 10xxxxxx form checked
  // in the loop.
  if (s.size() < width || byte(1) < lo || byte(1) > hi) return invalid;
  for (std::size_t i = 1; i < width; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) return invalid;
    value = (value << 6) | (byte(i) & 0x3Fu);
  }
  return {value, width, true};
}

// Letters, marks, numbers, punctuation and symbols print; spaces other than the ASCII one,
// controls, format characters, private-use and unassigned code points do not.
bool IsPrintableNonASCII(std::string_view encoded) {
  // Built once and never freed. FullMatch requires the single encoded character to fall in one of
  // the listed Unicode categories.
  static const RE2* const kPrintable = new RE2(R"([\p{L}\p{M}\p{N}\p{P}\p{S}])");
  return RE2::FullMatch(encoded, *kPrintable);
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  while (!s.empty()) {
    // Each invalid byte counts as one character, the same step Quote takes.
    s.remove_prefix(DecodeRune(s).width);
    ++count;
  }
  return count;
}

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    out += Quote(value);
  } else {
    out += value;
  }
}

std::chrono::seconds LocalOffset(std::chrono::sys_seconds time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  // If local time cannot be computed the offset falls back to zero, which FormatPlain prints as Z.
  if (localtime_r(&t, &local) == nullptr) return std::chrono::seconds{0};
  return std::chrono::seconds{local.tm_gmtoff};
}

// Blocks SIGPIPE while lines are written, so a destination whose reader has gone costs the line
// and not the process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    // Only the calling thread's mask changes; the previous mask is kept in old_ for the
    // destructor.
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  // Order matters: a pending SIGPIPE left in place would be delivered once the old mask is
  // restored, and its default action ends the process. sigtimedwait with a zero timeout takes the
  // signal without waiting, and is retried only when interrupted.
  ~SigpipeGuard() {
    if (broke_) {
      // The failed write raised SIGPIPE for this thread; take it before unblocking.
      const timespec none{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Broke() { broke_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool broke_ = false;
};

// Returns 0 or the errno of the failed write.
int WriteAll(int fd, std::string_view data) {
  // write may take fewer bytes than asked, so the loop resumes after them. An interrupted call is
  // retried, so only a real error stops the loop.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

// Empty text needs no quotes. Any byte outside letters, digits and - . / @ ^ _ + forces quoting,
// so a time stamp, which holds ':', is always quoted.
bool NeedsQuoting(std::string_view value) {
  for (const char c : value) {
    const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' ||
                      c == '+';
    if (!bare) return true;
  }
  return false;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const Rune r = DecodeRune(text);
    if (!r.valid) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else if (r.value < 0x80) {
      const char c = static_cast<char>(r.value);
      switch (c) {
        case '"':
        case '\\':
          out += '\\';
          out += c;
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c >= 0x20 && c < 0x7F) {
            out += c;
          } else {
            // Remaining ASCII controls and DEL become two-digit hex escapes; byte 0x1b gives \x1b.
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(c));
          }
      }
    } else if (IsPrintableNonASCII(text.substr(0, r.width))) {
      out += text.substr(0, r.width);
    } else if (r.value < 0x10000) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(r.value));
    } else {
      fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<std::uint32_t>(r.value));
    }
    text.remove_prefix(r.width);
  }
  out += '"';
  return out;
}

std::string FormatPlain(Level level, std::string_view message, std::chrono::sys_seconds time,
                        std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  // The offset is added before splitting into date and clock, so the fields show local wall time.
  const local_seconds local{(time + utc_offset).time_since_epoch()};
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss clock{local - day};
  std::string stamp =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  // Whole minutes only, as RFC 3339 has no seconds in the offset.
  const auto zone_minutes = utc_offset.count() / 60;
  // The sign comes from the offset: -19800 seconds gives zone_minutes -330 and prints -05:30.
  if (utc_offset.count() == 0) {
    stamp += 'Z';
  } else {
    const auto abs_minutes = zone_minutes < 0 ? -zone_minutes : zone_minutes;
    fmt::format_to(std::back_inserter(stamp), "{}{:02}:{:02}", utc_offset.count() < 0 ? '-' : '+',
                   abs_minutes / 60, abs_minutes % 60);
  }

  std::string line = "time=";
  AppendValue(line, stamp);
  line += " level=";
  line += InfoOf(level).name;
  // An empty message leaves out the msg key entirely.
  if (!message.empty()) {
    line += " msg=";
    AppendValue(line, message);
  }
  line += '\n';
  return line;
}

std::string FormatTerminal(Level level, std::string_view message, std::chrono::seconds elapsed) {
  // One trailing newline is dropped, since the line adds its own.
  if (message.ends_with('\n')) message.remove_suffix(1);
  const LevelInfo& info = InfoOf(level);
  // The short level name sits between a colour code and a reset, followed by elapsed seconds
  // padded to four digits, so 7 seconds shows as [0007].
  std::string line = fmt::format("\x1b[{}m{}\x1b[0m[{:04}] {}", info.colour, info.short_name,
                                 elapsed.count(), message);
  // Padding counts characters, not bytes, so non-ASCII messages line up too.
  const std::size_t shown = RuneCount(message);
  // Pads the message to 44 characters, so "hi" gets 42 spaces and longer messages get none; a
  // space always comes before the newline.
  if (shown < 44) line.append(44 - shown, ' ');
  line += " \n";
  return line;
}

Logger::Logger(int destination_fd, int error_fd, std::chrono::steady_clock::time_point start)
    : level_(static_cast<int>(Level::kDebug)),
      error_fd_(error_fd),
      start_(start),
      fd_(destination_fd) {}

void Logger::SetLevel(Level level) { level_.store(static_cast<int>(level)); }

// A lower number is more severe, so a level passes when its number is at most the stored one.
bool Logger::Enabled(Level level) const { return static_cast<int>(level) <= level_.load(); }

void Logger::SetPlainFormat() {
  std::lock_guard lock(mu_);
  plain_ = true;
}

void Logger::SetDestination(int fd) {
  std::lock_guard lock(mu_);
  fd_ = fd;
}

void Logger::Write(Level level, std::string_view message) {
  // Checked before taking the mutex, so a disabled line costs only an atomic load.
  if (!Enabled(level)) return;
  // The mutex is held through formatting and writing, so lines from threads sharing this logger
  // never interleave.
  std::lock_guard lock(mu_);
  // The terminal check runs on the first write that is not plain, and its result is kept from then
  // on.
  if (!plain_ && !terminal_) terminal_ = ::isatty(fd_) == 1;
  std::string line;
  if (plain_ || !*terminal_) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    line = FormatPlain(level, message, now, LocalOffset(now));
  } else {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
    line = FormatTerminal(level, message, elapsed);
  }
  // The guard lives until the function returns, covering both the line and the complaint.
  SigpipeGuard guard;
  const int err = WriteAll(fd_, line);
  if (err == 0) return;
  if (err == EPIPE) guard.Broke();
  const std::string complaint =
      "Failed to write to log, " + std::error_code(err, std::generic_category()).message() + "\n";
  // A broken pipe on error_fd_ is handled like one on the destination, and any other failure there
  // is dropped.
  if (WriteAll(error_fd_, complaint) == EPIPE) guard.Broke();
}

Logger& Global() {
  // Never destroyed, so lines written while the process winds down still have a logger.
  static Logger* const logger = new Logger(STDERR_FILENO, STDERR_FILENO, ProcessStart());
  return *logger;
}

}  // namespace detail

// Matching ignores ASCII case and accepts warn as well as warning, so "WARNING" lowers to
// "warning" and is found at index 3. An unknown name comes back quoted in the error, as in: not a
// valid log level: "verbose".
util::Result<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "warn") return Level::kWarning;
  for (std::size_t i = 0; i < std::size(detail::kLevels); ++i) {
    if (detail::kLevels[i].name == lower) return static_cast<Level>(i);
  }
  return util::Error("not a valid log level: " + detail::Quote(name));
}

void SetLevel(Level level) { detail::Global().SetLevel(level); }
bool Enabled(Level level) { return detail::Global().Enabled(level); }
void SetPlainFormat() { detail::Global().SetPlainFormat(); }
void SetDestination(int fd) { detail::Global().SetDestination(fd); }
void Write(Level level, std::string_view message) { detail::Global().Write(level, message); }

void WriteFatal(std::string_view message) {
  detail::Global().Write(Level::kFatal, message);
  // No exit handlers or static destructors: other threads may still be using those objects.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace qv::log
