/*
 * Tests ReadObject, which fills a record from one JSON object through a table of key-to-member
 * bindings and returns the number of bytes it consumed. Read binds every member of Rec, so each
 * case runs the whole path. That path covers key matching by exact and case-folded name,
 * conversion for each member type, error texts with byte offsets and error kinds, and the nesting
 * limit. It also covers reading a stream by cutting off the returned length, and taking back what
 * Writer produced.
 */
#include "server/pkg/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "server/pkg/json/writer.h"

namespace qv::json {
namespace {

using util::ErrorKind;

// Holds one member for each kind ReadObject converts: string, floating number, 64-bit integer and
// bool. The last two strings are bound to keys that differ only in case.
struct Rec {
  std::string name;
  double amount = 0;
  std::int64_t count = 0;
  bool flag = false;
  std::string edc;
  std::string edc_lower;
};

util::Result<std::size_t> Read(std::string_view text, Rec& r) {
  // "EDCType" and "edcType" differ only in case: each must still get its own key.
  const Field fields[] = {{"name", &r.name}, {"amount", &r.amount}, {"count", &r.count},
                          {"flag", &r.flag}, {"EDCType", &r.edc},   {"edcType", &r.edc_lower}};
  // The record name passed here is the one error texts print, as in "field Rec.name" and "record
  // Rec".
  return ReadObject(text, "Rec", fields);
}

TEST(ReadObjectTest, FillsFields) {
  // A key equal to a field name beats one that only matches after case folding, in either order,
  // so {"Amount":2,"amount":1} leaves amount at 1. Between keys of the same kind the later one
  // wins. The folded key "edctype" lands in EDCType and leaves edcType empty.
  const struct {
    std::string_view name;
    std::string_view in;
    Rec want;
  } kCases[] = {
      {"all types",
       R"({"name":"Till 1","amount":12.5,"count":-3,"flag":true})",
       {"Till 1", 12.5, -3, true, "", ""}},
      {"any case",
       R"({"NAME":"a","Amount":19.99,"cOUNT":7,"Flag":true,"edctype":"x"})",
       {"a", 19.99, 7, true, "x", ""}},
      {"exact key over folded, folded first",
       R"({"Amount":2,"amount":1})",
       {"", 1, 0, false, "", ""}},
      {"exact key over folded, exact first",
       R"({"amount":1,"Amount":2})",
       {"", 1, 0, false, "", ""}},
      {"repeated exact key: last wins", R"({"amount":1,"amount":3})", {"", 3, 0, false, "", ""}},
      {"repeated folded key: last wins", R"({"AMOUNT":1,"Amount":3})", {"", 3, 0, false, "", ""}},
      {"keys differing in case",
       R"({"EDCType":"credit","edcType":"debit"})",
       {"", 0, 0, false, "credit", "debit"}},
      {"folded null then exact", R"({"amount":null,"Amount":4})", {"", 4, 0, false, "", ""}},
      {"unknown keys and nesting skipped",
       R"({"x":{"name":"inner","a":[1,{"count":2}]},"y":[[],{}],"name":"outer","z":null})",
       {"outer", 0, 0, false, "", ""}},
      {"empty object", "{}", {"", 0, 0, false, "", ""}},
      {"string escapes",
       R"({"name":"\u00e9\n\"\\\/\ud83d\ude00<"})",
       {"\u00e9\n\"\\/\U0001F600<", 0, 0, false, "", ""}},
      {"invalid UTF-8 repaired",
       "{\"name\":\"a\xff\xe2\x82z\"}",
       {"a\uFFFD\uFFFD\uFFFDz", 0, 0, false, "", ""}},
      {"integer extremes",
       R"({"count":-9223372036854775808})",
       {"", 0, std::numeric_limits<std::int64_t>::min(), false, "", ""}},
      {"integer for a number field", R"({"amount":160})", {"", 160, 0, false, "", ""}},
      {"rounded correctly",
       R"({"amount":9007199254740993})",
       {"", 9007199254740992.0, 0, false, "", ""}},
      {"many digits",
       R"({"amount":0.1000000000000000055511151231257827})",
       {"", 0.1, 0, false, "", ""}},
      {"underflow reads as zero", R"({"amount":1e-400})", {"", 0, 0, false, "", ""}},
      {"white space everywhere",
       " \t\r\n{ \"name\" :\n\"a\" , \"count\" : 1 } ",
       {"a", 0, 1, false, "", ""}},
  };
  // Each case starts from a default Rec, so the zeros and empty strings in want stand for fields
  // the input never set.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rec r;
    const auto got = Read(c.in, r);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(r.name, c.want.name);
    // Doubles are compared exactly. 9007199254740993 lies between two doubles and must round to
    // 9007199254740992, and 1e-400 is below the smallest subnormal, so it must read as 0 rather
    // than fail.
    EXPECT_EQ(r.amount, c.want.amount);
    EXPECT_EQ(r.count, c.want.count);
    EXPECT_EQ(r.flag, c.want.flag);
    EXPECT_EQ(r.edc, c.want.edc);
    EXPECT_EQ(r.edc_lower, c.want.edc_lower);
  }
}

// Prefills every member, then checks that a JSON null and an absent key both leave the value as it
// was instead of resetting it.
TEST(ReadObjectTest, NullAndMissingLeaveFieldsAlone) {
  for (const std::string_view in :
       {R"({"name":null,"amount":null,"count":null,"flag":null})", "{}"}) {
    SCOPED_TRACE(in);
    Rec r{"keep", 1.5, 9, true, "e", "f"};
    ASSERT_TRUE(Read(in, r));
    EXPECT_EQ(r.name, "keep");
    EXPECT_EQ(r.amount, 1.5);
    EXPECT_EQ(r.count, 9);
    EXPECT_TRUE(r.flag);
  }
}

// For doubles -0 == 0 holds, so the equality alone would also pass for +0; signbit shows the minus
// sign survived.
TEST(ReadObjectTest, NegativeZeroKeepsItsSign) {
  Rec r;
  ASSERT_TRUE(Read(R"({"amount":-0})", r));
  EXPECT_EQ(r.amount, 0);
  EXPECT_TRUE(std::signbit(r.amount));
}

// The returned size ends at the closing brace of the first value. Leading white space counts and
// trailing text is not consumed, so "  {\"a\":1}  \n" gives 2 + 7 = 9. A brace inside a string, as
// in the last case, does not close the object.
TEST(ReadObjectTest, ConsumesOnlyTheFirstValue) {
  const struct {
    std::string_view in;
    std::size_t want;
  } kCases[] = {
      {"{}garbage", 2},
      {"{} {", 2},
      {"  {\"a\":1}  \n", 9},
      {"{\"name\":\"}\"}\n{}", 12},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    Rec r;
    const auto got = Read(c.in, r);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// kind defaults to kOther. Only input holding nothing but white space yields kEndOfFile, while
// text cut off inside a value is an ordinary error reading "unexpected EOF".
TEST(ReadObjectTest, Errors) {
  const struct {
    std::string_view name;
    std::string in;
    std::string_view want;
    ErrorKind kind = ErrorKind::kOther;
  } kCases[] = {
      {"empty", "", "EOF", ErrorKind::kEndOfFile},
      {"only white space", " \t\r\n ", "EOF", ErrorKind::kEndOfFile},
      {"open object", "{", "unexpected EOF"},
      {"inside a string", R"({"name":"ab)", "unexpected EOF"},
      {"after a number", R"({"amount":12)", "unexpected EOF"},
      {"inside a literal", R"({"flag":tr)", "unexpected EOF"},
      {"not JSON", "x", "invalid character 'x' at offset 0"},
      {"missing colon", R"({"a" 1})", "invalid character '1' at offset 5"},
      {"missing key", "{,}", "invalid character ',' at offset 1"},
      {"trailing comma", R"({"a":1,})", "invalid character '}' at offset 7"},
      {"single quotes", "{'a':1}", R"(invalid character '\'' at offset 1)"},
      {"control byte in string", "{\"name\":\"a\x01\"}",
       R"(invalid character '\x01' at offset 10)"},
      {"bad escape", R"({"name":"\q"})", "invalid character 'q' at offset 10"},
      {"bad hex escape", R"({"name":"\u12x4"})",
       R"(invalid \u escape: expected hex digit at offset 13)"},
      {"lone high surrogate", R"({"name":"\ud800"})",
       R"(invalid \u escape: unpaired UTF-16 surrogate at offset 15)"},
      {"high surrogate before a letter", R"({"name":"\ud800\u0041"})",
       R"(invalid \u escape: unpaired UTF-16 surrogate at offset 20)"},
      {"lone low surrogate", R"({"name":"\udc00"})",
       R"(invalid \u escape: unpaired UTF-16 surrogate at offset 14)"},
      {"syntax error wins over a type error", R"({"name":5,x})",
       "invalid character 'x' at offset 10"},
      {"array at top", "[1,2]", "json: cannot read array into record Rec"},
      {"string at top", R"("s")", "json: cannot read string into record Rec"},
      {"number at top", "12", "json: cannot read number 12 into record Rec"},
      {"null at top", "null", "json: cannot read null into record Rec"},
      {"bool at top", "true", "json: cannot read bool into record Rec"},
      {"number for string", R"({"name":5})",
       "json: cannot read number 5 into field Rec.name of type string"},
      {"string for number", R"({"amount":"12"})",
       "json: cannot read string into field Rec.amount of type number"},
      {"bool for integer", R"({"count":true})",
       "json: cannot read bool into field Rec.count of type integer"},
      {"string for bool", R"({"flag":"yes"})",
       "json: cannot read string into field Rec.flag of type bool"},
      {"object for string", R"({"name":{"a":1}})",
       "json: cannot read object into field Rec.name of type string"},
      {"array under a folded key", R"({"Amount":[1]})",
       "json: cannot read array into field Rec.amount of type number"},
      {"first error reported", R"({"name":1,"flag":2})",
       "json: cannot read number 1 into field Rec.name of type string"},
      {"fraction for integer", R"({"count":1.5})",
       "json: cannot read number 1.5 into field Rec.count of type integer"},
      {"zero fraction for integer", R"({"count":2.0})",
       "json: cannot read number 2.0 into field Rec.count of type integer"},
      {"exponent for integer", R"({"count":1e2})",
       "json: cannot read number 1e2 into field Rec.count of type integer"},
      {"integer above int64", R"({"count":9223372036854775808})",
       "json: cannot read number 9223372036854775808 into field Rec.count of type integer"},
      {"integer below int64", R"({"count":-9223372036854775809})",
       "json: cannot read number -9223372036854775809 into field Rec.count of type integer"},
      {"number too large", R"({"amount":1e400})",
       "json: cannot read number 1e400 into field Rec.amount of type number"},
  };
  // Offsets are zero-based byte positions of the offending character: in {"a" 1} the digit sits at
  // offset 5. Type errors quote the number as written (2.0, 1e2). A syntax error later in the text
  // is reported in place of an earlier type error, so a bad field does not stop the scan.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rec r;
    const auto got = Read(c.in, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(got.error().kind(), c.kind);
  }
}

TEST(ReadObjectTest, NestingLimit) {
  // Wraps depth nested empty arrays in an object under key x; the object is one level itself, so
  // depth 511 makes 512 levels.
  const auto nested = [](std::size_t depth) {
    return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  Rec r;
  const auto deep = Read(nested(511), r);
  EXPECT_TRUE(deep) << deep.error().text();
  // With 512 arrays the last '[' sits at offset 5 + 511 = 516, after the five bytes of {"x":. It
  // would open level 513, and that is where the error points.
  const auto too_deep = Read(nested(512), r);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().text(), "json: nesting deeper than 512 at offset 516");
}

// A stream of records, one per line as the device cache keeps them, read value by value.
TEST(ReadObjectTest, ReadsAStreamOfObjects) {
  const std::string_view text =
      "{\"name\":\"a\",\"count\":1}\n{\"name\":\"b\"}  {\"name\":\"c\"}\n\n";
  std::vector<std::string> names;
  std::vector<std::size_t> used;
  std::string_view rest = text;
  // Stops only when Read reports an error; the expectation requires that error to be kEndOfFile,
  // which a remainder of bare white space gives.
  for (;;) {
    Rec r;
    const auto got = Read(rest, r);
    if (!got) {
      EXPECT_EQ(got.error().kind(), ErrorKind::kEndOfFile) << got.error().text();
      break;
    }
    names.push_back(r.name);
    // Each size includes the white space before its object: 22 for the first, 1 + 12 for the
    // second, 2 + 12 for the third. Trailing white space stays in rest, which is why it ends as
    // two newlines.
    used.push_back(*got);
    rest.remove_prefix(*got);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(used, (std::vector<std::size_t>{22, 13, 14}));
  EXPECT_EQ(rest, "\n\n");
}

// A record cut off mid-value gives kOther, not kEndOfFile, so a loop like the one above can tell a
// truncated line from a clean end.
TEST(ReadObjectTest, StreamEndingInsideAValue) {
  std::string_view rest = "{\"name\":\"a\"}\n{\"name\":";
  Rec r;
  const auto first = Read(rest, r);
  ASSERT_TRUE(first);
  rest.remove_prefix(*first);
  const auto second = Read(rest, r);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "unexpected EOF");
  EXPECT_EQ(second.error().kind(), ErrorKind::kOther);
}

// What the writer produces the reader takes back unchanged: the cache file depends on it.
TEST(ReadObjectTest, ReadsWhatTheWriterWrote) {
  // The name mixes characters the writer escapes (HTML characters, quote, U+2028, tab, byte 0x01)
  // with multi-byte text. The amount needs all 17 significant digits, and count is the int64
  // maximum.
  const Rec in{"<Star & \"TSP\">\u2028\t\u00e9\U0001F600\x01",
               0.30000000000000004,
               std::numeric_limits<std::int64_t>::max(),
               true,
               "",
               ""};
  Writer w;
  w.BeginObject()
      .Key("name")
      .String(in.name)
      .Key("amount")
      .Number(in.amount)
      .Key("count")
      .Int(in.count)
      .Key("flag")
      .Bool(in.flag)
      .EndObject();
  Rec out;
  const auto got = Read(w.str(), out);
  ASSERT_TRUE(got) << got.error().text();
  // The reader must consume the writer's whole output, leaving nothing after the object.
  EXPECT_EQ(*got, w.str().size());
  EXPECT_EQ(out.name, in.name);
  EXPECT_EQ(out.amount, in.amount);
  EXPECT_EQ(out.count, in.count);
  EXPECT_TRUE(out.flag);
}

}  // namespace
}  // namespace qv::json
