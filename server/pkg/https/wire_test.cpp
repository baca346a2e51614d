/*
 * Table-driven checks of ParseTarget, then of field value cleaning and name validation. Every case
 * starts path and query as "stale", so each success must overwrite both. Failing cases check only
 * the return value.
 */
#include "server/pkg/https/wire.h"

#include <gtest/gtest.h>

namespace qv::https::detail {
namespace {

TEST(WireTest, ParseTarget) {
  const struct {
    std::string_view target;
    bool ok;
    std::string_view path, query;
  } kCases[] = {
      {"/", true, "/", ""},
      {"/devices?refresh=true", true, "/devices", "refresh=true"},
      // The path is decoded; the query stays as sent, including a second "?".
      {"/a%20b/%3Fc?x=%2F&y=a?b", true, "/a b/?c", "x=%2F&y=a?b"},
      {"/a+b", true, "/a+b", ""},
      {"/?", true, "/", ""},
      {"*", true, "*", ""},
      {"https://localhost:10443/devices?x=1", true, "/devices", "x=1"},
      {"HTTP://host", true, "/", ""},
      {"devices", false, "", ""},
      {"", false, "", ""},
      {"/a%2", false, "", ""},
      {"/a%zz", false, "", ""},
      {"/a b", false, "", ""},
      {"/a\x7f", false, "", ""},
      {"https://host?x", false, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    // Starting from "stale" shows that an empty result is really written, e.g. "/" must clear
    // query.
    std::string path = "stale", query = "stale";
    ASSERT_EQ(ParseTarget(c.target, path, query), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

TEST(WireTest, FieldValuesCannotBreakTheHeaderBlock) {
  // The explicit length 19 keeps the embedded NUL. CR, LF and NUL each become one space, so the
  // output is also 19 bytes.
  EXPECT_EQ(CleanFieldValue(std::string("/a\r\nSet-Cookie: x\0y", 19)), "/a  Set-Cookie: x y");
  EXPECT_TRUE(ValidFieldName("X-Content-Type-Options"));
  for (const std::string_view bad : {"", "Bad Name", "Bad:Name", "Bad\r\n"}) {
    EXPECT_FALSE(ValidFieldName(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::https::detail
