#include "server/pkg/json/writer.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <system_error>

#include "server/pkg/json/utf8.h"

namespace qv::json {
namespace {

// ASCII bytes copied as they are. The HTML characters are escaped so that a reply can never
// close a script block or open a tag when a page embeds it.
constexpr std::array<bool, 128> kSafeAscii = [] {
  std::array<bool, 128> safe{};
  for (std::size_t c = 0x20; c < 128; ++c) safe[c] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) safe[static_cast<unsigned char>(c)] = false;
  return safe;
}();

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default:
      break;
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(escape, sizeof escape);
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  // Runs of bytes that need no escape (valid multi-byte sequences included) are copied at once.
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush = [&] { out.append(text.data() + start, i - start); };
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      if (kSafeAscii[c]) {
        ++i;
        continue;
      }
      flush();
      appendEscape(out, c);
      start = ++i;
      continue;
    }
    const std::size_t len = detail::SequenceLength(s + i, n - i);
    if (len == 0) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line inside JavaScript string literals.
    if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      flush();
      out.append(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      start = i += 3;
      continue;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

void AppendNumber(std::string& out, double value) {
  // JSON has no NaN or infinity; null keeps the reply readable where an exception or a crash would
  // lose the whole reply.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // Plain notation across the range people read as ordinary amounts and sizes (1000000, not
  // 1e+06); exponent form only for the very large and very small.
  const double magnitude = std::fabs(value);
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  char buf[64];
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value,
                    plain ? std::chars_format::fixed : std::chars_format::scientific);
  assert(ec == std::errc());
  std::size_t len = static_cast<std::size_t>(end - buf);
  // Exponents carry no leading zero: 1e-7, not 1e-07.
  if (!plain && len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
    buf[len - 2] = buf[len - 1];
    --len;
  }
  out.append(buf, len);
}

void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (first_.back()) {
    first_.back() = 0;
  } else {
    out_.push_back(',');
  }
}

Writer& Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  first_.push_back(1);
  return *this;
}

Writer& Writer::EndObject() {
  assert(!first_.empty() && !after_key_);
  first_.pop_back();
  out_.push_back('}');
  return *this;
}

Writer& Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  first_.push_back(1);
  return *this;
}

Writer& Writer::EndArray() {
  assert(!first_.empty() && !after_key_);
  first_.pop_back();
  out_.push_back(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  assert(!first_.empty() && !after_key_);
  Separate();
  AppendString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  Separate();
  AppendString(out_, value);
  return *this;
}

Writer& Writer::Number(double value) {
  Separate();
  AppendNumber(out_, value);
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  Separate();
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  assert(ec == std::errc());
  out_.append(buf, static_cast<std::size_t>(end - buf));
  return *this;
}

Writer& Writer::Bool(bool value) {
  Separate();
  out_.append(value ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  Separate();
  out_.append("null");
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  Separate();
  out_.append(json);
  return *this;
}

}  // namespace qv::json
