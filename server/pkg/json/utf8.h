// UTF-8 checks shared by the JSON writer and reader: both replace each byte that does not start a
// well-formed sequence with U+FFFD, so neither ever passes malformed text on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::json::detail {

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence that starts at `p` (bytes 0x80 and above only), or 0
// when it is malformed: overlong forms, surrogates and code points above U+10FFFF are rejected,
// so a caller that replaces one byte and moves on gives one U+FFFD per bad byte.
inline std::size_t SequenceLength(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Appends `in` to `out` with every malformed byte replaced by U+FFFD.
inline void AppendValid(std::string& out, std::string_view in) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = SequenceLength(s + i, n - i);
    if (len != 0) {
      i += len;
      continue;
    }
    out.append(in.data() + start, i - start);
    out.append(kReplacementChar);
    start = ++i;
  }
  out.append(in.data() + start, n - start);
}

}  // namespace qv::json::detail
