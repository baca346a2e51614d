#include "server/pkg/router/router.h"

#include <gtest/gtest.h>

#include <string_view>

namespace qv::router {
namespace {

using Kind = Match::Kind;

constexpr std::string_view kCommands[] = {
    "printImages",     "resetDevice",    "readCardData",           "paxShowMessage",
    "paxClearMessage", "kickCashDrawer", "startPaymentTransaction"};

// The service's own table: ids 0 and 1 for the two GET routes, 2.. for the device commands.
Router ServiceRoutes() {
  Router r;
  r.Add("GET", "/", 0);
  r.Add("GET", "/devices", 1);
  std::size_t id = 2;
  for (const auto command : kCommands) {
    r.Add("POST", "/devices/:id/" + std::string(command), id++);
  }
  return r;
}

TEST(RouterTest, LookupDecisions) {
  const Router r = ServiceRoutes();
  const struct {
    std::string_view method, path;
    Kind kind;
    int status;
    std::string_view location_or_allow;
  } kCases[] = {
      {"GET", "/", Kind::kFound, 0, ""},
      {"GET", "/devices", Kind::kFound, 0, ""},
      {"POST", "/devices/abc/kickCashDrawer", Kind::kFound, 0, ""},
      // Trailing slash, both directions of the fix, and the status by method.
      {"GET", "/devices/", Kind::kRedirect, 301, "/devices"},
      {"POST", "/devices/abc/printImages/", Kind::kRedirect, 307, "/devices/abc/printImages"},
      // Fixed path: case, repeated slashes, dot segments, and a slash fix on top of them.
      {"GET", "/DEVICES", Kind::kRedirect, 301, "/devices"},
      {"GET", "//devices", Kind::kRedirect, 301, "/devices"},
      {"GET", "/x/../Devices/", Kind::kRedirect, 301, "/devices"},
      {"GET", "/./devices", Kind::kRedirect, 301, "/devices"},
      {"GET", "//", Kind::kRedirect, 301, "/"},
      // The named segment keeps the request's spelling; static ones take the route's.
      {"POST", "/Devices/AbC/KICKCASHDRAWER", Kind::kRedirect, 307, "/devices/AbC/kickCashDrawer"},
      {"POST", "/devices//abc/printImages", Kind::kRedirect, 307, "/devices/abc/printImages"},
      // The redirect target is written as a URL path.
      {"POST", "/devices/a b/printImages/", Kind::kRedirect, 307, "/devices/a%20b/printImages"},
      // Wrong method on an existing path: Allow lists the others with OPTIONS, sorted.
      {"GET", "/devices/abc/kickCashDrawer", Kind::kMethodNotAllowed, 0, "OPTIONS, POST"},
      {"GET", "/devices/1/printImages", Kind::kMethodNotAllowed, 0, "OPTIONS, POST"},
      {"PUT", "/devices", Kind::kMethodNotAllowed, 0, "GET, OPTIONS"},
      {"POST", "/devices", Kind::kMethodNotAllowed, 0, "GET, OPTIONS"},
      // POST has routes but "/" is never redirected; GET owns it.
      {"POST", "/", Kind::kMethodNotAllowed, 0, "GET, OPTIONS"},
      // A method without routes is never redirected, and the Allow list matches with case.
      {"HEAD", "/devices", Kind::kMethodNotAllowed, 0, "GET, OPTIONS"},
      {"HEAD", "/devices/", Kind::kNotFound, 0, ""},
      {"GET", "/Devices/abc/kickCashDrawer", Kind::kNotFound, 0, ""},
      {"DELETE", "/DEVICES", Kind::kNotFound, 0, ""},
      {"CONNECT", "/devices", Kind::kMethodNotAllowed, 0, "GET, OPTIONS"},
      // A named segment needs text.
      {"POST", "/devices//kickCashDrawer", Kind::kNotFound, 0, ""},
      {"GET", "/nothing", Kind::kNotFound, 0, ""},
      {"GET", "/devices/abc", Kind::kNotFound, 0, ""},
      {"POST", "/devices/abc/unknownCommand", Kind::kNotFound, 0, ""},
      {"GET", "*", Kind::kNotFound, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    const Match m = r.Lookup(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(c.kind == Kind::kRedirect ? m.location : m.allow, c.location_or_allow);
  }
}

TEST(RouterTest, FoundRouteAndParams) {
  const Router r = ServiceRoutes();
  for (std::size_t i = 0; i < std::size(kCommands); ++i) {
    const std::string path = "/devices/00:11:22:33:44:55/" + std::string(kCommands[i]);
    SCOPED_TRACE(path);
    const Match m = r.Lookup("POST", path);
    ASSERT_EQ(m.kind, Kind::kFound);
    EXPECT_EQ(m.route, i + 2);
    EXPECT_EQ(Param(m.params, "id"), "00:11:22:33:44:55");
    EXPECT_EQ(Param(m.params, "missing"), "");
  }
  EXPECT_EQ(r.Lookup("GET", "/devices").route, 1u);
}

TEST(RouterTest, StaticSegmentOutranksNamedOne) {
  Router r;
  r.Add("GET", "/a/:x/c", 1);
  r.Add("GET", "/a/b/:y", 2);
  r.Add("GET", "/a/:x/:y", 3);
  const Match m = r.Lookup("GET", "/a/b/c");
  EXPECT_EQ(m.route, 2u);
  EXPECT_EQ(Param(m.params, "y"), "c");
  EXPECT_EQ(r.Lookup("GET", "/a/z/c").route, 1u);
  EXPECT_EQ(r.Lookup("GET", "/a/z/q").route, 3u);
}

TEST(RouterTest, TrailingSlashRouteIsReachedFromPathWithout) {
  Router r;
  r.Add("GET", "/dir/", 1);
  const Match m = r.Lookup("GET", "/dir");
  EXPECT_EQ(m.kind, Kind::kRedirect);
  EXPECT_EQ(m.location, "/dir/");
  EXPECT_EQ(r.Lookup("GET", "/DIR").location, "/dir/");
}

TEST(RouterTest, CleanPath) {
  const struct {
    std::string_view in, want;
  } kCases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/.", "/a/"},
      {"/a/b/", "/a/b/"},
      {"/a/..b", "/a/..b"},
      {"/.../a", "/.../a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(RouterTest, EscapePathKeepsPathCharacters) {
  EXPECT_EQ(EscapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
  EXPECT_EQ(EscapePath("/a b?c#d%\r\n\xC3\xA9"), "/a%20b%3Fc%23d%25%0D%0A%C3%A9");
}

}  // namespace
}  // namespace qv::router
