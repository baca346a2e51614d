/*
 * Tests Base64Decoder through DecodeAll, which drains it with a fixed read size: valid and invalid
 * texts with exact results, round trips of random data encoded by OpenSSL under several wraps and
 * read sizes, and the error that sticks.
 */
#include "server/pkg/util/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace qv::util {
namespace {

// Reads the decoder dry in pieces of `chunk` bytes.
Result<std::string> DecodeAll(std::string_view text, std::size_t chunk = 4096) {
  // Read takes the vector as a span of its full size, so `chunk` is the room offered on every
  // call.
  Base64Decoder decoder(text);
  std::string out;
  std::vector<char> buf(chunk);
  // Reads until Read returns 0 or an error; an error discards whatever was already collected.
  for (;;) {
    auto got = decoder.Read(buf);
    if (!got) return got.error();
    if (*got == 0) return out;
    out.append(buf.data(), *got);
  }
}

std::string Encode(std::string_view data) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte block plus a terminating NUL, so 5
  // bytes need 4 * 2 + 1 = 9; its return value, the length without the NUL, trims the string.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Wrap(std::string_view text, std::size_t width, std::string_view eol) {
  std::string out;
  // Every line, the last included, gets `eol`, so wrapped text ends with a break; empty text stays
  // empty.
  for (std::size_t i = 0; i < text.size(); i += width) {
    out.append(text.substr(i, width));
    out.append(eol);
  }
  return out;
}

TEST(Base64DecoderTest, ValidTexts) {
  const struct {
    std::string_view name, text, want;
  } kCases[] = {
      {"empty", "", ""},
      {"only line breaks", "\r\n\n\r", ""},
      {"two pads", "Zg==", "f"},
      {"one pad", "Zm8=", "fo"},
      {"no pad", "Zm9v", "foo"},
      {"break inside a group", "Zm\r\n9v", "foo"},
      {"break between the pads", "Zg=\r\n=", "f"},
      {"break after the pads", "Zm8=\r\n", "fo"},
      {"all alphabet values", "+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeAll(c.text);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// Offsets are zero-based: the star in "Zm9vYmFy*mFy" is the ninth byte, offset 8, and a group cut
// short reports the input length.
TEST(Base64DecoderTest, ErrorsNameTheByte) {
  const struct {
    std::string_view name, text, want;
  } kCases[] = {
      {"star", "Zm9vYmFy*mFy", "base64: illegal byte 0x2a at input byte 8"},
      {"space", "Zm9v Zm9v", "base64: illegal byte 0x20 at input byte 4"},
      {"url alphabet", "Zm9-", "base64: illegal byte 0x2d at input byte 3"},
      {"group cut short", "Zm9vZm",
       "base64: input ends inside a group of four characters at input byte 6"},
      {"pad too early", "Z===", "base64: misplaced padding at input byte 1"},
      {"pad alone", "Zm9v====", "base64: misplaced padding at input byte 4"},
      {"one pad of two", "Zg=", "base64: incomplete padding at input byte 3"},
      {"pad then letter", "Zg=a", "base64: incomplete padding at input byte 3"},
      {"data after pads", "Zg==Zm9v", "base64: data after padding at input byte 4"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeAll(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Any wrapping and any read size give the bytes that were encoded.
TEST(Base64DecoderTest, RoundTripOverWrapsAndReadSizes) {
  std::mt19937 rng(7);
  // Sizes 0 to 5 reach every padding case; 57 bytes encode to exactly 76 characters, one wrapped
  // line, and 58 spill onto a second.
  for (const std::size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 57u, 58u, 1000u, 100000u}) {
    std::string data(size, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    const std::string one_line = Encode(data);
    // Width 5 puts breaks inside groups, which keeps most of the decoding in the slow path.
    for (const auto& text : {one_line, Wrap(one_line, 76, "\r\n"), Wrap(one_line, 5, "\n")}) {
      // Chunks of 1 and 2 are under three bytes, so the fast path never runs and groups pass
      // through pending_; 7 mixes both paths.
      for (const std::size_t chunk : {1u, 2u, 3u, 7u, 65536u}) {
        SCOPED_TRACE(testing::Message() << "size " << size << " chunk " << chunk);
        auto got = DecodeAll(text, chunk);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, data);
      }
    }
  }
}

TEST(Base64DecoderTest, BytesBeforeAnErrorArriveAndTheErrorSticks) {
  Base64Decoder decoder("Zm9vYmFy*");
  char buf[6];
  // Six bytes of room take both groups before the star through the fast path, so this Read fills
  // the buffer and returns before reaching the star.
  auto first = decoder.Read(buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string_view(buf, *first), "foobar");
  // The following calls meet the star at offset 8 and each returns the same stored error.
  for (int i = 0; i < 2; ++i) {
    auto next = decoder.Read(buf);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().text(), "base64: illegal byte 0x2a at input byte 8");
  }
}

}  // namespace
}  // namespace qv::util
