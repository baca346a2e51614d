/*
 * Decodes base64 text on demand into the caller's buffer, with the decoder's position and
 * leftovers carried between calls. Read first hands out any bytes parked in pending_, then decodes
 * whole groups of four straight into the output while the input ahead holds only alphabet
 * characters. Any other case goes through NextGroup, which skips CR and LF and passes padding to
 * FinishPadded. finished_ and error_ make the end and the first error persist across later calls.
 */
#include "server/pkg/util/base64.h"

#include <array>
#include <cstdint>
#include <string>

namespace qv::util {
namespace {

// Every non-sextet mark is negative, so one sign test in the fast path rejects a group holding a
// break, padding or illegal byte.
constexpr std::int8_t kInvalid = -1;
constexpr std::int8_t kSkip = -2;     // CR and LF: wrapped text
constexpr std::int8_t kPadding = -3;  // '='

// Built at compile time: each alphabet character maps to its index 0..63, e.g. '+' to 62 and '/'
// to 63, and all other bytes stay kInvalid.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> v{};
  v.fill(kInvalid);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  v['\r'] = kSkip;
  v['\n'] = kSkip;
  v['='] = kPadding;
  return v;
}();

// Going through unsigned char keeps bytes above 0x7F from indexing before the table.
std::int8_t ValueOf(char c) { return kValues[static_cast<unsigned char>(c)]; }

// Two lowercase hex digits and the zero-based offset: '*' at offset 8 gives "0x2a at input byte
// 8".
Error IllegalByte(char c, std::size_t at) {
  constexpr std::string_view kHex = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  std::string text = "base64: illegal byte 0x";
  text += kHex[byte >> 4];
  text += kHex[byte & 0xF];
  text += " at input byte " + std::to_string(at);
  return Error(std::move(text));
}

}  // namespace

Result<std::size_t> Base64Decoder::Read(std::span<char> out) {
  // The stored error is returned again, so every call after the first failure fails the same way.
  if (error_) return *error_;
  std::size_t n = 0;
  while (n < out.size() && pending_begin_ < pending_end_) out[n++] = pending_[pending_begin_++];

  while (n < out.size() && !finished_) {
    // Unwrapped runs of the alphabet are the bulk of any body; decode them four at a time.
    while (out.size() - n >= 3 && in_.size() - pos_ >= 4) {
      const std::int8_t a = ValueOf(in_[pos_]), b = ValueOf(in_[pos_ + 1]),
                        c = ValueOf(in_[pos_ + 2]), d = ValueOf(in_[pos_ + 3]);
      // The OR of the four values is negative if any of them is; the slow path below then deals
      // with that group.
      if ((a | b | c | d) < 0) break;
      // Four 6-bit values make 24 bits, cut into three bytes high to low; "Zm9v" (25, 38, 61, 47)
      // gives "foo".
      const auto bits = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
                        static_cast<std::uint32_t>(c) << 6 | static_cast<std::uint32_t>(d);
      out[n++] = static_cast<char>(bits >> 16);
      out[n++] = static_cast<char>(bits >> 8);
      out[n++] = static_cast<char>(bits);
      pos_ += 4;
    }
    // The output is full; the rest of the input waits for the next call.
    if (n == out.size()) break;

    char group[3];
    auto got = NextGroup(group);
    if (!got) {
      error_ = got.error();
      return *error_;
    }
    // Zero means the input ended on a group boundary, which is the clean end of the stream.
    if (*got == 0) {
      finished_ = true;
      break;
    }
    std::size_t i = 0;
    // Bytes that do not fit go to pending_; that only happens once the output is full, so the loop
    // ends right after.
    for (; i < *got && n < out.size(); ++i) out[n++] = group[i];
    pending_begin_ = 0;
    pending_end_ = 0;
    for (; i < *got; ++i) pending_[pending_end_++] = group[i];
  }
  return n;
}

Result<std::size_t> Base64Decoder::NextGroup(char (&bytes)[3]) {
  std::uint32_t bits = 0;
  int count = 0;
  while (count < 4) {
    if (pos_ == in_.size()) {
      // Running out between groups is the clean end; running out inside one is an error at the
      // input length.
      if (count == 0) return std::size_t{0};
      return Error("base64: input ends inside a group of four characters at input byte " +
                   std::to_string(pos_));
    }
    const std::size_t at = pos_++;
    const std::int8_t v = ValueOf(in_[at]);
    // Line breaks are skipped without counting toward the four characters.
    if (v == kSkip) continue;
    if (v == kPadding) return FinishPadded(bits, count, at, bytes);
    if (v < 0) return IllegalByte(in_[at], at);
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    ++count;
  }
  bytes[0] = static_cast<char>(bits >> 16);
  bytes[1] = static_cast<char>(bits >> 8);
  bytes[2] = static_cast<char>(bits);
  return std::size_t{3};
}

// `count` characters of the group came before the '=' at `at`. Padding ends the text: only
// line breaks may follow it.
Result<std::size_t> Base64Decoder::FinishPadded(std::uint32_t bits, int count, std::size_t at,
                                                char (&bytes)[3]) {
  // An '=' after zero or one characters cannot end a group, e.g. "Z===" fails at offset 1.
  if (count < 2) return Error("base64: misplaced padding at input byte " + std::to_string(at));
  // Two characters need a second '=', and line breaks may stand between the two.
  if (count == 2) {
    while (pos_ < in_.size() && ValueOf(in_[pos_]) == kSkip) ++pos_;
    if (pos_ == in_.size() || in_[pos_] != '=') {
      return Error("base64: incomplete padding at input byte " + std::to_string(pos_));
    }
    ++pos_;
  }
  while (pos_ < in_.size() && ValueOf(in_[pos_]) == kSkip) ++pos_;
  if (pos_ < in_.size()) {
    return Error("base64: data after padding at input byte " + std::to_string(pos_));
  }
  finished_ = true;
  // Two characters carry 12 bits, so the top 8 make one byte and the low 4 are dropped: "Zg" is 25
  // and 32, bits 1632, byte 102 ('f'). Three carry 18 bits, giving two bytes and dropping 2.
  if (count == 2) {
    bytes[0] = static_cast<char>(bits >> 4);
    return std::size_t{1};
  }
  bytes[0] = static_cast<char>(bits >> 10);
  bytes[1] = static_cast<char>(bits >> 2);
  return std::size_t{2};
}

}  // namespace qv::util
