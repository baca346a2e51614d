// The logger behind the process-wide functions of log.h, and its two line forms. Kept apart so
// tests can build their own logger with its own descriptors and format lines at a fixed time.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/pkg/log/log.h"

namespace qv::log::detail {

// A bare value is one made only of ASCII letters, digits and - . / @ ^ _ +; anything else,
// quoted. The empty value stays bare.
bool NeedsQuoting(std::string_view value);

// Double-quoted with backslash escapes: letter escapes for the usual control characters, \xHH
// for other control bytes and for bytes that are not valid UTF-8, \uHHHH (or \UHHHHHHHH) for
// other characters that do not print; printable non-ASCII text stays as it is.
std::string Quote(std::string_view text);

// time="<RFC 3339 local time>" level=<name> msg=<message>, msg left out when empty.
// `utc_offset` is the local zone's offset from UTC at `time`.
std::string FormatPlain(Level level, std::string_view message, std::chrono::sys_seconds time,
                        std::chrono::seconds utc_offset);

// Coloured four-letter level, seconds since start, message padded to 44 characters.
std::string FormatTerminal(Level level, std::string_view message, std::chrono::seconds elapsed);

class Logger {
 public:
  // `error_fd` receives the complaint when a line cannot be written to the destination.
  Logger(int destination_fd, int error_fd, std::chrono::steady_clock::time_point start);

  void SetLevel(Level level);
  bool Enabled(Level level) const;
  void SetPlainFormat();
  void SetDestination(int fd);
  void Write(Level level, std::string_view message);

 private:
  std::atomic<int> level_;
  const int error_fd_;
  const std::chrono::steady_clock::time_point start_;

  // Guards the fields below and the write itself, so lines from different threads never
  // interleave and a line never goes to a destination that is being replaced.
  std::mutex mu_;
  int fd_;
  bool plain_ = false;
  // Whether the destination is a terminal, decided at the first line in the default form.
  std::optional<bool> terminal_;
};

Logger& Global();

}  // namespace qv::log::detail
