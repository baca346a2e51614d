/*
 * Tests the string and number encoders against fixed tables of expected output and against random
 * input, then drives Writer through nested chained calls. Random strings must parse under
 * Boost.JSON and decode to the input with malformed bytes replaced the way detail::AppendValid
 * replaces them. Random finite doubles must read back bit for bit through std::from_chars.
 */
#include "server/pkg/json/writer.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "server/pkg/json/utf8.h"

namespace qv::json {
namespace {

// Encodes into an empty string, so the result is the quoted literal alone.
std::string Quote(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

std::string Num(double value) {
  std::string out;
  AppendNumber(out, value);
  return out;
}

TEST(AppendStringTest, Escapes) {
  using namespace std::string_literals;
  const struct {
    std::string_view name;
    std::string in;
    std::string_view want;
  } kCases[] = {
      {"empty", "", R"("")"},
      {"plain", "Receipt 42", R"("Receipt 42")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"html", "<b>Tom & Jerry</b>", R"("\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control bytes", "\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
      {"delete kept", "a\x7f", "\"a\x7f\""},
      {"separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"other E2 80 chars kept", "\u2027\u202a\u20ac", "\"\u2027\u202a\u20ac\""},
      {"multi-byte kept", "\u00e9\u4e2d\U0001F600", "\"\u00e9\u4e2d\U0001F600\""},
      {"lone high byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"lone continuation", "\x80", R"("\ufffd")"},
      {"truncated 3-byte then ascii", "\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"truncated at end", "ok\xf0\x9f\x98", R"("ok\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong 3-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"utf-8 surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"last code point kept", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"valid after invalid", "\xff\u00e9<",
       R"("\ufffd)"
       "\u00e9"
       R"(\u003c")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(AppendStringTest, AppendsToExistingText) {
  std::string out = "x:";
  AppendString(out, "a&b");
  EXPECT_EQ(out, R"(x:"a\u0026b")");
}

// Any byte string gives JSON that a strict parser accepts and decodes to the input with its
// malformed bytes replaced.
TEST(AppendStringTest, ArbitraryBytesGiveValidJson) {
  // A fixed seed makes every round repeat exactly, so a failing input can be reproduced.
  std::mt19937 rng(20240611);
  // Biased towards the bytes that matter: controls, HTML characters, lead and continuation bytes.
  const std::string_view kAlphabet =
      "ab<>&\"\\\n\x01\x7f\x80\xbf\xc0\xc2\xe0\xe2\xa8\xed\xa0\xf0\x90\xf4\x8f\xff";
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 24);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    for (std::size_t n = length(rng); n > 0; --n) in.push_back(kAlphabet[pick(rng)]);
    const std::string json = Quote(in);
    boost::json::error_code ec;
    // Boost.JSON rejects malformed JSON, including invalid UTF-8 inside strings, so a clean parse
    // shows every escape and replacement was well formed.
    const boost::json::value v = boost::json::parse(json, ec);
    ASSERT_FALSE(ec) << ec.message() << " for " << json;
    std::string want;
    detail::AppendValid(want, in);
    ASSERT_EQ(std::string_view(v.as_string()), want) << json;
    ASSERT_EQ(json.find_first_of("<>&"), std::string::npos) << json;
  }
}

// The table pins the edges of plain notation: 1e20 is still written in full and 1e21 switches to
// exponent form, and 1e-6 stays plain while 1e-7 does not. Negative exponents lose the leading
// zero that to_chars produces, so 1e-07 becomes 1e-7.
TEST(AppendNumberTest, ShortestForm) {
  const struct {
    double in;
    std::string_view want;
  } kCases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {160, "160"},
      {12.5, "12.5"},
      {183.2, "183.2"},
      {19.99, "19.99"},
      {-12.5, "-12.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1000000, "1000000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.2345678901234567e-6, "0.0000012345678901234567"},
      {1e-7, "1e-7"},
      {-2.5e-9, "-2.5e-9"},
      {1.2345e-10, "1.2345e-10"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Num(c.in), c.want);
  }
}

TEST(AppendNumberTest, ReadsBackAsTheSameDouble) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 100000; ++round) {
    double value;
    // Random bit patterns reach every exponent, subnormals and negative zero. NaN and the
    // infinities are skipped, since they are written as null.
    const std::uint64_t bits = rng();
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    const std::string text = Num(value);
    double back = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc()) << text;
    ASSERT_EQ(ptr, text.data() + text.size()) << text;
    // Compared as bytes so that -0 and 0 count as different, which == would treat as equal.
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
  }
}

TEST(WriterTest, NestedContainers) {
  Writer w;
  w.BeginObject()
      .Key("data")
      .BeginObject()
      .Key("id")
      .String("00:11:22:33:44:55")
      .Key("list")
      .BeginArray()
      .Number(1.5)
      .String("x")
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Null()
      .Bool(true)
      .EndArray()
      .Key("raw")
      .Raw(R"({"k":[1]})")
      .Key("<k>")
      .Int(std::numeric_limits<std::int64_t>::min())
      .Key("max")
      .Int(std::numeric_limits<std::int64_t>::max())
      .Key("off")
      .Bool(false)
      .EndObject()
      .EndObject();
  // Raw text is inserted unchanged, keys are escaped like values, and the first member of each
  // container gets no comma.
  EXPECT_EQ(w.str(), R"({"data":{"id":"00:11:22:33:44:55","list":[1.5,"x",{},[],null,true],)"
                     R"("raw":{"k":[1]},"\u003ck\u003e":-9223372036854775808,)"
                     R"("max":9223372036854775807,"off":false}})");
  const std::string taken = w.Take();
  // Take moves the buffer out, and the parse confirms the list holds its six values.
  EXPECT_EQ(boost::json::parse(taken).at("data").at("list").as_array().size(), 6u);
}

TEST(WriterTest, TopLevelScalarsAndEmptyContainers) {
  // At top level no container is open, so a lone scalar gets no separator, and values inside a
  // fresh array are separated from the second one on.
  EXPECT_EQ(Writer().String("ok").str(), R"("ok")");
  EXPECT_EQ(Writer().BeginArray().EndArray().str(), "[]");
  EXPECT_EQ(Writer().BeginObject().Key("a").BeginArray().EndArray().EndObject().str(),
            R"({"a":[]})");
  EXPECT_EQ(Writer().BeginArray().Raw("1").Raw("2").EndArray().str(), "[1,2]");
}

}  // namespace
}  // namespace qv::json
