// Test support: the service's request handler over a registry whose finder the test supplies,
// called directly with request values, and small readers for the replies.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/api/routes.h"
#include "server/devices/registry.h"
#include "server/pkg/https/message.h"

namespace qv::api::testing {

inline const Credentials kCredentials{"till-user", "secret:with:colons"};

inline std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

inline std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The Authorization value for `user:password`.
inline std::string BasicAuth(std::string_view user_and_password) {
  return "Basic " + Base64(user_and_password);
}

inline std::string ValidAuth() {
  return BasicAuth(kCredentials.user + ":" + kCredentials.password);
}

struct TestService {
  explicit TestService(devices::FinderPtr finder)
      : registry(std::make_shared<devices::Registry>(std::move(finder))),
        serve(newRouter(registry, kCredentials)) {}

  // `target` is the path with an optional "?query"; header names are given lower-case.
  https::Response Call(std::string method, std::string_view target, https::Headers headers = {},
                       std::string body = {}, bool body_too_large = false) {
    https::Request r;
    r.method = std::move(method);
    const auto q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.body_too_large = body_too_large;
    return serve(r);
  }

  // An authorised call.
  https::Response Auth(std::string method, std::string_view target, std::string body = {},
                       bool body_too_large = false) {
    return Call(std::move(method), target, {{"authorization", ValidAuth()}}, std::move(body),
                body_too_large);
  }

  std::shared_ptr<devices::Registry> registry;
  handler serve;
};

// The reply's headers with names lower-cased, sorted, so a test states the whole set.
inline std::vector<std::pair<std::string, std::string>> HeaderSet(const https::Response& w) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : w.headers) out.emplace_back(Lower(name), value);
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string HeaderValue(const https::Response& w, std::string_view name) {
  for (const auto& [n, v] : w.headers) {
    if (Lower(n) == Lower(name)) return v;
  }
  return {};
}

}  // namespace qv::api::testing
