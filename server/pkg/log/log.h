// The process-wide levelled logger. A message is the concatenation of the pieces a caller passes,
// with no space inserted; each line is formatted and written whole under the logger's lock.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "server/pkg/util/result.h"

namespace qv::log {

enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// Case-insensitive; "warn" and "warning" name the same level. The error quotes the rejected name.
util::Result<Level> ParseLevel(std::string_view name);

void SetLevel(Level level);
bool Enabled(Level level);
// Switches to the key=value form with colours off.
void SetPlainFormat();
// Lines go to this descriptor from now on (stderr until set). The logger does not close it.
void SetDestination(int fd);

// Formats and writes one line if the level passes the filter.
void Write(Level level, std::string_view message);
// Writes the line at level fatal (when it passes the filter) and ends the process with status 1.
[[noreturn]] void WriteFatal(std::string_view message);

namespace detail {
inline void Append(std::string& out, std::string_view s) { out.append(s); }
inline void Append(std::string& out, const char* s) { out.append(s); }
inline void Append(std::string& out, const std::string& s) { out.append(s); }
inline void Append(std::string& out, const util::Error& e) { out.append(e.text()); }
inline void Append(std::string& out, char c) { out.push_back(c); }
inline void Append(std::string& out, bool b) { out.append(b ? "true" : "false"); }
// Shortest form that reads back the same value, so 183.2 is not written as 183.200000.
template <class N>
requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool> &&
         !std::is_same_v<N, char>) void Append(std::string& out, N n) {
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}
template <class... P>
std::string Concat(const P&... pieces) {
  std::string out;
  (Append(out, pieces), ...);
  return out;
}
}  // namespace detail

template <class... P>
void Trace(const P&... p) {
  if (Enabled(Level::kTrace)) Write(Level::kTrace, detail::Concat(p...));
}
template <class... P>
void Debug(const P&... p) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, detail::Concat(p...));
}
template <class... P>
void Info(const P&... p) {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, detail::Concat(p...));
}
template <class... P>
void Warning(const P&... p) {
  if (Enabled(Level::kWarning)) Write(Level::kWarning, detail::Concat(p...));
}
template <class... P>
void Error(const P&... p) {
  if (Enabled(Level::kError)) Write(Level::kError, detail::Concat(p...));
}
template <class... P>
[[noreturn]] void Fatal(const P&... p) {
  WriteFatal(detail::Concat(p...));
}

}  // namespace qv::log
