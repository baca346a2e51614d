/*
 * Builds the route table and the wrapper that every request passes through. newRouter registers
 * each path under an integer id and stores the matching handler at that index. handler::operator()
 * sets the JSON type and CORS headers and answers preflight requests. It then turns the router's
 * match into a handler call, a redirect, a 405 or a 404. Device routes are wrapped by basicAuth,
 * which decodes the Basic credential and compares both halves before calling the wrapped handler.
 */
#include "server/api/routes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "server/api/handlers.h"
#include "server/pkg/util/base64.h"

namespace qv::api {

namespace {

// Echoed on every request that carries an Origin; the Allow header of a 405 comes from the
// router's match instead.
constexpr std::string_view kAllowMethods = "POST, GET, OPTIONS, PUT, DELETE";
constexpr std::string_view kAllowHeaders =
    "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization";

// Plain-text replies of the wrapper itself (404, 405, 401) are not JSON, so the browser must
// not guess otherwise.
void plainError(https::Response& w, int status, std::string_view text) {
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body = std::string(text) + "\n";
}

// Standard base64 with "=" padding; any damage means the header is not a credential.
std::optional<std::string> decodeBase64(std::string_view text) {
  util::Base64Decoder decoder(text);
  std::string out;
  char buf[256];
  // Read returns a byte count. An empty optional marks damaged input, which rejects the whole
  // header, and zero marks the end, so the output is gathered in 256-byte chunks.
  for (;;) {
    const auto n = decoder.Read(buf);
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Equal lengths and bytes, without letting the time taken tell how many leading bytes matched.
bool equalConstantTime(std::string_view got, std::string_view want) {
  // The comparison always reads want.size() bytes: a shorter got is padded with zero bytes and a
  // longer one is cut. For want "abc", got "ab" compares "ab\0" and fails on its bytes, while got
  // "abcd" has equal bytes and fails only on the length check.
  std::string padded(want.size(), '\0');
  std::copy_n(got.begin(), std::min(got.size(), want.size()), padded.begin());
  const bool same_bytes = CRYPTO_memcmp(padded.data(), want.data(), want.size()) == 0;
  return same_bytes && got.size() == want.size();
}

}  // namespace

bool isAuthorized(std::string_view authorization, const Credentials& credentials) {
  constexpr std::string_view kPrefix = "Basic ";
  if (authorization.size() < kPrefix.size() || !authorization.starts_with(kPrefix)) return false;
  const auto decoded = decodeBase64(authorization.substr(kPrefix.size()));
  if (!decoded) return false;
  const std::string_view pair = *decoded;
  // The pair splits at the first colon, so the user name cannot hold a colon but the password can:
  // "u:a:b" gives user "u" and password "a:b".
  const auto colon = pair.find(':');
  if (colon == std::string_view::npos) return false;
  // Both halves are always compared, so a wrong user name costs as long as a wrong password.
  const bool user_ok = equalConstantTime(pair.substr(0, colon), credentials.user);
  const bool password_ok = equalConstantTime(pair.substr(colon + 1), credentials.password);
  return user_ok && password_ok;
}

RouteHandler basicAuth(Credentials credentials, RouteHandler next) {
  return [credentials = std::move(credentials), next = std::move(next)](
             https::Response& w, https::Request& r, const router::Params& params) {
    if (!isAuthorized(r.Header("authorization"), credentials)) {
      // Set before plainError, whose text/plain type replaces the JSON type the wrapper set.
      w.Set("WWW-Authenticate", "Basic realm=Restricted");
      plainError(w, 401, "Unauthorized");
      return;
    }
    next(w, r, params);
  };
}

std::shared_ptr<const Routes> newRouter(std::shared_ptr<devices::Registry> registry,
                                        Credentials credentials) {
  auto routes = std::make_shared<Routes>();
  // The id is the handler count before the push, so id n always names handlers[n].
  const auto add = [&](std::string method, std::string_view path, RouteHandler h) {
    routes->router.Add(std::move(method), path, routes->handlers.size());
    routes->handlers.push_back(std::move(h));
  };
  using DeviceHandler =
      void (*)(devices::Registry&, https::Response&, https::Request&, const router::Params&);
  // Each device handler holds its own copy of the registry pointer, which keeps the registry alive
  // as long as the routes. Each is also wrapped in Basic authentication with its own copy of the
  // credentials.
  const auto device = [&](DeviceHandler h) {
    return basicAuth(credentials,
                     [registry, h](https::Response& w, https::Request& r,
                                   const router::Params& params) { h(*registry, w, r, params); });
  };

  // The root route alone is not wrapped, so it answers without credentials.
  add("GET", "/", root);
  add("GET", "/devices", device(devicesIndex));
  add("POST", "/devices/:id/printImages", device(devicesPrintImages));
  add("POST", "/devices/:id/resetDevice", device(devicesResetDevice));
  add("POST", "/devices/:id/readCardData", device(devicesReadCardData));
  add("POST", "/devices/:id/paxShowMessage", device(paxShowMessage));
  add("POST", "/devices/:id/paxClearMessage", device(paxClearMessage));
  add("POST", "/devices/:id/kickCashDrawer", device(devicesKickCashDrawer));
  add("POST", "/devices/:id/startPaymentTransaction", device(devicesStartPaymentTransaction));
  return routes;
}

https::Response handler::operator()(https::Request& r) const {
  https::Response w;
  w.Set("Content-Type", "application/json");
  // An empty Origin counts as absent; a non-empty one is echoed back as the allowed origin.
  if (const auto origin = r.Header("origin"); !origin.empty()) {
    w.Set("Access-Control-Allow-Origin", std::string(origin));
    w.Set("Access-Control-Allow-Methods", std::string(kAllowMethods));
    w.Set("Access-Control-Allow-Headers", std::string(kAllowHeaders));
  }
  // Preflight requests carry no credentials, so they are answered before routing and auth.
  if (r.method == "OPTIONS") return w;

  const router::Match match = router_->router.Lookup(r.method, r.path);
  switch (match.kind) {
    case router::Match::Kind::kFound:
      router_->handlers[match.route](w, r, match.params);
      break;
    case router::Match::Kind::kRedirect:
      w.status = match.status;
      // The query is re-attached to the router's location: "/devices/?refresh=true" becomes
      // "/devices?refresh=true".
      w.Set("Location", r.query.empty() ? match.location : match.location + "?" + r.query);
      break;
    case router::Match::Kind::kMethodNotAllowed:
      w.Set("Allow", match.allow);
      plainError(w, 405, "Method Not Allowed");
      break;
    case router::Match::Kind::kNotFound:
      plainError(w, 404, "404 page not found");
      break;
  }
  return w;
}

}  // namespace qv::api
