/*
 * Drives the full request wrapper through a test service with no devices. It checks status, body
 * and the complete header set for each router decision, plus the CORS headers, the preflight
 * short-cut and the Basic authentication gate. A fake finder counts discovery calls, which shows
 * whether a route handler ran. The isAuthorized cases then probe the header's exact form: scheme
 * spelling, spacing, colon splitting, near-miss halves and damaged or non-standard base64.
 */
#include "server/api/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/api/test_service.h"
#include "server/devices/testing/fake_devices.h"

namespace qv::api {
namespace {

using testing::HeaderSet;
using testing::HeaderValue;
using testing::TestService;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The type plainError sets on the wrapper's own 404, 405 and 401 replies.
constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// An empty device list, so an authorised GET /devices returns an empty JSON array.
std::shared_ptr<devices::testing::FakeFinder> noDevices() {
  return devices::testing::FakeFinder::Returning({});
}

// The expected redirects follow the router: 301 for GET, including the case-only difference of
// "/DEVICES", and 307 for POST, which keeps the method and body.
TEST(HandlerTest, RouterDecisionsBecomeReplies) {
  const std::string auth = testing::ValidAuth();
  // Each case compares the whole header set, so a leftover header, such as the JSON type surviving
  // on a plain-text error, fails it.
  const struct {
    std::string method, target;
    bool authorised;
    int status;
    std::string body;
    Headers headers;  // the whole set, names lower-case, sorted
  } kCases[] = {
      {"GET",
       "/",
       false,
       200,
       "{\"data\":{\"status\":\"ok\",\"version\":\"6.25.0\"}}\n",
       {{"content-type", "application/json"}}},
      {"GET", "/devices", true, 200, "{\"data\":[]}\n", {{"content-type", "application/json"}}},
      {"GET",
       "/devices/",
       false,
       301,
       "",
       {{"content-type", "application/json"}, {"location", "/devices"}}},
      {"GET",
       "/devices/?refresh=true&x=%41+b",
       false,
       301,
       "",
       {{"content-type", "application/json"}, {"location", "/devices?refresh=true&x=%41+b"}}},
      {"GET",
       "/DEVICES",
       false,
       301,
       "",
       {{"content-type", "application/json"}, {"location", "/devices"}}},
      {"POST",
       "/devices/abc/printImages/",
       true,
       307,
       "",
       {{"content-type", "application/json"}, {"location", "/devices/abc/printImages"}}},
      {"PUT",
       "/devices",
       true,
       405,
       "Method Not Allowed\n",
       {{"allow", "GET, OPTIONS"},
        {"content-type", std::string(kPlain)},
        {"x-content-type-options", "nosniff"}}},
      {"GET",
       "/devices/abc/kickCashDrawer",
       true,
       405,
       "Method Not Allowed\n",
       {{"allow", "OPTIONS, POST"},
        {"content-type", std::string(kPlain)},
        {"x-content-type-options", "nosniff"}}},
      {"GET",
       "/nothing",
       true,
       404,
       "404 page not found\n",
       {{"content-type", std::string(kPlain)}, {"x-content-type-options", "nosniff"}}},
      {"GET",
       "/devices",
       false,
       401,
       "Unauthorized\n",
       {{"content-type", std::string(kPlain)},
        {"www-authenticate", "Basic realm=Restricted"},
        {"x-content-type-options", "nosniff"}}},
      {"POST",
       "/devices/abc/kickCashDrawer",
       false,
       401,
       "Unauthorized\n",
       {{"content-type", std::string(kPlain)},
        {"www-authenticate", "Basic realm=Restricted"},
        {"x-content-type-options", "nosniff"}}},
      // Preflight: any path, no credentials, empty body.
      {"OPTIONS", "/devices", false, 200, "", {{"content-type", "application/json"}}},
      {"OPTIONS", "/no/such/path", false, 200, "", {{"content-type", "application/json"}}},
  };
  // None of these requests send an Origin, so no CORS headers appear in the expected sets.
  TestService service(noDevices());
  // Redirects and 404s need no credentials because the router decides them before any route's
  // basicAuth runs.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Headers request_headers;
    if (c.authorised) request_headers.emplace_back("authorization", auth);
    const auto w = service.Call(c.method, c.target, request_headers);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(HeaderSet(w), c.headers);
  }
}

// One request for each kind of outcome: found, preflight, 404, 405, redirect, and two routes
// refused for lack of credentials.
TEST(HandlerTest, CorsHeadersOnlyWithAnOrigin) {
  const struct {
    std::string method, target;
  } kRequests[] = {{"GET", "/"},
                   {"OPTIONS", "/x"},
                   {"GET", "/nothing"},
                   {"PUT", "/devices"},
                   {"GET", "/devices"},
                   {"GET", "/devices/"},
                   {"POST", "/devices/nope/kickCashDrawer"}};
  TestService service(noDevices());
  for (const auto& r : kRequests) {
    SCOPED_TRACE(r.method + " " + r.target);
    const auto with = service.Call(r.method, r.target, {{"origin", "https://till.example:8443"}});
    EXPECT_EQ(HeaderValue(with, "Access-Control-Allow-Origin"), "https://till.example:8443");
    EXPECT_EQ(HeaderValue(with, "Access-Control-Allow-Methods"), "POST, GET, OPTIONS, PUT, DELETE");
    EXPECT_EQ(HeaderValue(with, "Access-Control-Allow-Headers"),
              "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, "
              "Authorization");

    // An absent Origin and an empty one must both leave out every access-control- header without
    // changing the status.
    for (const Headers& none : {Headers{}, Headers{{"origin", ""}}}) {
      const auto without = service.Call(r.method, r.target, none);
      for (const auto& [name, value] : HeaderSet(without)) {
        EXPECT_FALSE(name.starts_with("access-control-")) << name;
      }
      EXPECT_EQ(without.status, with.status);
    }
  }
}

// Any devices lookup would reach the finder, so a call count of zero shows that OPTIONS returned
// before routing and authentication.
TEST(HandlerTest, PreflightNeverReachesTheRoute) {
  const auto finder = noDevices();
  TestService service(finder);
  const auto w = service.Call("OPTIONS", "/devices?refresh=true", {{"origin", "https://a"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(finder->Calls(), 0);
}

TEST(HandlerTest, UnauthorisedRequestDoesNotRunTheHandler) {
  const auto finder = noDevices();
  TestService service(finder);
  // The initial refresh makes the one expected finder call; a handler that ran with refresh=true
  // would add another.
  service.registry->InitialRefresh();
  const auto w = service.Call("GET", "/devices?refresh=true",
                              {{"authorization", testing::BasicAuth("till-user:wrong")}});
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(finder->Calls(), 1);  // only the first refresh
}

// Only the first header's value is checked: good then bad passes, and the reverse order is
// refused.
TEST(HandlerTest, OnlyTheFirstAuthorizationHeaderCounts) {
  TestService service(noDevices());
  const std::string good = testing::ValidAuth();
  const std::string bad = testing::BasicAuth("till-user:wrong");
  EXPECT_EQ(
      service.Call("GET", "/devices", {{"authorization", good}, {"authorization", bad}}).status,
      200);
  EXPECT_EQ(
      service.Call("GET", "/devices", {{"authorization", bad}, {"authorization", good}}).status,
      401);
}

TEST(IsAuthorizedTest, Cases) {
  // The colons in the password check that only the first colon splits the pair.
  const Credentials creds{"till-user", "secret:with:colons"};
  const auto b64 = [](std::string_view s) { return testing::Base64(s); };
  const struct {
    std::string name, header;
    bool want;
  } kCases[] = {
      {"valid", "Basic " + b64("till-user:secret:with:colons"), true},
      {"missing", "", false},
      {"prefix only", "Basic ", false},
      {"too short", "Basic", false},
      {"lower-case scheme", "basic " + b64("till-user:secret:with:colons"), false},
      {"upper-case scheme", "BASIC " + b64("till-user:secret:with:colons"), false},
      {"two spaces", "Basic  " + b64("till-user:secret:with:colons"), false},
      {"other scheme", "Bearer " + b64("till-user:secret:with:colons"), false},
      {"no colon", "Basic " + b64("till-usersecret"), false},
      {"extra colon at the end", "Basic " + b64("till-user:secret:with:colons:"), false},
      {"wrong user", "Basic " + b64("till-usex:secret:with:colons"), false},
      {"user prefix", "Basic " + b64("till-use:secret:with:colons"), false},
      {"user longer", "Basic " + b64("till-user2:secret:with:colons"), false},
      {"password prefix", "Basic " + b64("till-user:secret:with"), false},
      {"password longer", "Basic " + b64("till-user:secret:with:colonsX"), false},
      {"password case", "Basic " + b64("till-user:Secret:with:colons"), false},
      {"empty password", "Basic " + b64("till-user:"), false},
      {"empty pair", "Basic " + b64(":"), false},
      {"not base64", "Basic till-user:secret:with:colons", false},
      {"missing padding", "Basic " + b64("till-user:secret:with:colons").substr(0, 39), false},
      {"white space inside", "Basic " + b64("till-user:secret:with:colons").insert(8, " "), false},
      {"trailing garbage", "Basic " + b64("till-user:secret:with:colons") + "!", false},
  };
  // The schemes are matched exactly, so "basic " and "BASIC " fail. The 28-byte pair encodes to 40
  // characters ending in two padding characters; "missing padding" drops one of them. A trailing
  // colon lengthens the password, so that case fails too.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name + " [" + c.header + "]");
    EXPECT_EQ(isAuthorized(c.header, creds), c.want);
  }
}

TEST(IsAuthorizedTest, UrlSafeVariantOfTheRightCredentialsIsRejected) {
  // The URL-safe alphabet differs only where "+" or "/" would stand, so the password is chosen
  // to make its encoding hold one.
  const Credentials creds{"u", "~~~"};
  const std::string standard = testing::Base64("u:~~~");
  // Without a "+" or "/" both encodings would be equal, and the rejection check would prove
  // nothing.
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
  std::string url_safe = standard;
  // Swaps in the URL-safe characters, so the decoded bytes would match if that alphabet were
  // accepted.
  for (auto& ch : url_safe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  EXPECT_TRUE(isAuthorized("Basic " + standard, creds));
  EXPECT_FALSE(isAuthorized("Basic " + url_safe, creds));
}

}  // namespace
}  // namespace qv::api
