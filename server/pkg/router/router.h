// A request router with named path segments (":id") and the lookup decisions around a miss:
// trailing-slash and fixed-path redirects, method-not-allowed with the Allow list, not found.
// It knows no HTTP types: routes carry an opaque id, and the caller builds the reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::router {

using Params = std::vector<std::pair<std::string, std::string>>;

struct Match {
  enum class Kind { kFound, kRedirect, kMethodNotAllowed, kNotFound };
  Kind kind = Kind::kNotFound;
  std::size_t route = 0;  // kFound: the id given to Add
  Params params;          // kFound: named segments in path order
  std::string location;   // kRedirect: the new path (the caller appends the query)
  int status = 0;         // kRedirect: 301 for GET, 307 otherwise
  std::string allow;      // kMethodNotAllowed: sorted methods with OPTIONS, joined by ", "
};

class Router {
 public:
  // Paths and methods are matched with case; ":name" matches exactly one non-empty segment.
  void Add(std::string method, std::string_view pattern, std::size_t route);
  Match Lookup(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    std::size_t id;
  };
  std::vector<Route> routes_;
};

// Param value by name, empty when absent.
std::string_view Param(const Params& params, std::string_view name);

}  // namespace qv::router
