// The route table and the wrapper every request passes: content type, CORS, the preflight
// short-cut, the router's redirect/405/404 decisions and Basic authentication of device routes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/https/message.h"
#include "server/pkg/router/router.h"

namespace qv::devices {
class Registry;
}

namespace qv::api {

struct Credentials {
  std::string user;
  std::string password;
};

// A route's handler: fills the reply whose headers the wrapper has already set.
using RouteHandler =
    std::function<void(https::Response& w, https::Request& r, const router::Params& params)>;

struct Routes {
  router::Router router;
  std::vector<RouteHandler> handlers;  // indexed by the route id given to router.Add
};

// The service's routes over `registry`; device routes behind Basic authentication.
std::shared_ptr<const Routes> newRouter(std::shared_ptr<devices::Registry> registry,
                                        Credentials credentials);

// `authorization` is the first Authorization header's value (empty when absent).
bool isAuthorized(std::string_view authorization, const Credentials& credentials);
RouteHandler basicAuth(Credentials credentials, RouteHandler next);

// The request handler the HTTPS server calls for every request.
class handler {
 public:
  explicit handler(std::shared_ptr<const Routes> routes) : router_(std::move(routes)) {}
  https::Response operator()(https::Request& r) const;

 private:
  std::shared_ptr<const Routes> router_;
};

}  // namespace qv::api
