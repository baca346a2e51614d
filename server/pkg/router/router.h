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
  // kRedirect: the new path, percent-encoded for a Location header (the caller appends "?" and
  // the query when there is one).
  std::string location;
  int status = 0;     // kRedirect: 301 for GET, 307 otherwise
  std::string allow;  // kMethodNotAllowed: sorted methods with OPTIONS, joined by ", "
};

class Router {
 public:
  // Paths and methods are matched with case; ":name" matches exactly one non-empty segment.
  // Where a static segment and a named one could both match, the static one wins.
  void Add(std::string method, std::string_view pattern, std::size_t route);
  // `path` is the decoded path of the request (no query).
  Match Lookup(std::string_view method, std::string_view path) const;

 private:
  struct Segment {
    std::string text;  // the static text, or the parameter's name
    bool param = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    std::size_t id;
  };
  // The best route of `method` for `path`, or nullptr; fills `params` when given.
  const Route* Find(std::string_view method, std::string_view path, bool ignore_case,
                    Params* params) const;
  bool HasMethod(std::string_view method) const;
  static bool Matches(const Route& route, std::string_view path, bool ignore_case);

  std::vector<Route> routes_;
};

// Param value by name, empty when absent.
std::string_view Param(const Params& params, std::string_view name);

// The path with repeated slashes collapsed and "." and ".." segments resolved; it always begins
// with "/" and keeps a trailing slash.
std::string CleanPath(std::string_view path);

// Percent-encodes what may not stand literally in the path of a URL.
std::string EscapePath(std::string_view path);

}  // namespace qv::router
