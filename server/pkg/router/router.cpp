/*
 * Add splits each pattern into static and named segments. Find scans every route of one method,
 * keeps the most specific match and extracts its parameters. Lookup builds its miss handling on
 * Find in this order: a trailing-slash toggle, then the cleaned path matched without case, then a
 * scan of the other methods for the Allow list. CleanPath and EscapePath build the redirect
 * targets.
 */
#include "server/pkg/router/router.h"

#include <algorithm>
#include <cassert>
#include <set>

namespace qv::router {
namespace {

// Segments after the leading slash: "/" -> {""}, "/a/" -> {"a", ""}. Empty when the path does
// not begin with a slash (no route can match it).
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

// The same path with a trailing slash removed, or added when it had none.
std::string toggleSlash(std::string_view path) {
  // A lone "/" is never stripped; it would become "//", but Lookup never toggles the root.
  if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
  return std::string(path) + "/";
}

}  // namespace

void Router::Add(std::string method, std::string_view pattern, std::size_t route) {
  assert(!pattern.empty() && pattern.front() == '/');
  Route r{std::move(method), {}, route};
  for (const auto seg : splitPath(pattern)) {
    // A segment starting with ':' becomes a parameter named by the rest; a bare ":" trips the
    // assert below, which only checks when NDEBUG is not defined.
    if (!seg.empty() && seg.front() == ':') {
      assert(seg.size() > 1);
      r.segments.push_back({std::string(seg.substr(1)), true});
    } else {
      r.segments.push_back({std::string(seg), false});
    }
  }
  routes_.push_back(std::move(r));
}

bool Router::HasMethod(std::string_view method) const {
  return std::any_of(routes_.begin(), routes_.end(),
                     [&](const Route& r) { return r.method == method; });
}

// Walks the path one segment at a time. A named segment accepts any non-empty text, and a static
// one must be equal, ASCII case-folded when ignore_case. Success needs path and route to end
// together: route "/devices" against "/devices/" fails, because the final empty segment is left
// over.
bool Router::Matches(const Route& route, std::string_view path, bool ignore_case) {
  if (path.empty() || path.front() != '/') return false;
  std::string_view rest = path.substr(1);
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    const Segment& want = route.segments[i];
    if (want.param ? seg.empty() : !(ignore_case ? equalFold(want.text, seg) : want.text == seg)) {
      return false;
    }
    if (slash == std::string_view::npos) return i + 1 == route.segments.size();
    rest.remove_prefix(slash + 1);
  }
  return false;  // the path has more segments than the route
}

const Router::Route* Router::Find(std::string_view method, std::string_view path, bool ignore_case,
                                  Params* params) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r.method != method || !Matches(r, path, ignore_case)) continue;
    // A static segment outranks a named one at the first place where two routes differ.
    const auto better = [&] {
      for (std::size_t i = 0; i < r.segments.size(); ++i) {
        if (r.segments[i].param != best->segments[i].param) return !r.segments[i].param;
      }
      return false;
    };
    if (best == nullptr || better()) best = &r;
  }
  // Params are cleared even when no route matches, so a caller never sees stale values.
  params != nullptr ? params->clear() : void();
  const bool named = best != nullptr && std::any_of(best->segments.begin(), best->segments.end(),
                                                    [](const Segment& g) { return g.param; });
  if (named && params != nullptr) {
    // Matches guaranteed one path segment per route segment, so the indices of segs and
    // best->segments line up.
    const auto segs = splitPath(path);
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (best->segments[i].param) params->emplace_back(best->segments[i].text, segs[i]);
    }
  }
  return best;
}

Match Router::Lookup(std::string_view method, std::string_view path) const {
  Match m;
  if (const Route* r = Find(method, path, false, &m.params)) {
    m.kind = Match::Kind::kFound;
    m.route = r->id;
    return m;
  }

  // Redirects are tried only for a method that has routes, and never for CONNECT or the root.
  // Status is set in advance and reset to 0 below when no candidate matches.
  if (HasMethod(method) && method != "CONNECT" && path != "/") {
    m.status = method == "GET" ? 301 : 307;
    const std::string toggled = toggleSlash(path);
    // First try: only the trailing slash differs. GET "/devices/" finds "/devices", giving a 301
    // there.
    if (Find(method, toggled, false, nullptr) != nullptr) {
      m.kind = Match::Kind::kRedirect;
      m.location = EscapePath(toggled);
      return m;
    }
    // Second try: clean the path, then try it and its slash-toggled form without case.
    // "/x/../Devices/" cleans to "/Devices/", which fails; "/Devices" then folds onto "devices".
    const std::string clean = CleanPath(path);
    std::vector<std::string> candidates{clean};
    if (clean != "/") candidates.push_back(toggleSlash(clean));
    for (const auto& candidate : candidates) {
      const Route* r = Find(method, candidate, true, nullptr);
      if (r == nullptr) continue;
      // The route's own spelling, except that named segments keep the request's text.
      const auto segs = splitPath(candidate);
      std::string fixed;
      // The candidate has as many segments as the route it matched, so each static segment is
      // replaced by the route's spelling.
      for (std::size_t i = 0; i < segs.size(); ++i) {
        fixed += '/';
        fixed += r->segments[i].param ? segs[i] : std::string_view(r->segments[i].text);
      }
      m.kind = Match::Kind::kRedirect;
      m.location = EscapePath(fixed);
      return m;
    }
    m.status = 0;
  }

  std::set<std::string> allowed;
  for (const auto& r : routes_) {
    // Collects each other method, except OPTIONS, that has a route matching the path with case.
    // The set keeps the Allow list sorted and free of duplicates.
    if (r.method == method || r.method == "OPTIONS" || allowed.count(r.method) != 0) continue;
    if (Find(r.method, path, false, nullptr) != nullptr) allowed.insert(r.method);
  }
  if (!allowed.empty()) {
    allowed.insert("OPTIONS");
    m.kind = Match::Kind::kMethodNotAllowed;
    for (const auto& a : allowed) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += a;
    }
    return m;
  }
  m.kind = Match::Kind::kNotFound;
  return m;
}

std::string_view Param(const Params& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // A final "." names the directory itself, so it keeps the slash that a final "/" would.
  const bool trailing = (path.size() > 1 && path.back() == '/') || path == "." ||
                        (path.size() >= 2 && path.substr(path.size() - 2) == "/.");
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  // Running to pos == size visits the empty tail after a final slash. Empty and "." segments drop.
  // ".." pops one kept segment but never climbs above the root, so "/../../a" gives "/a".
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const auto seg = path.substr(pos, slash - pos);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  for (const auto seg : kept) {
    out += '/';
    out += seg;
  }
  // When everything resolves away, the result is "/" alone, without a second trailing slash.
  if (out.empty()) return "/";
  if (trailing) out += '/';
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    // Letters, digits and the listed punctuation stay. Every other byte becomes %XX in uppercase
    // hex, including space, '?', '#', '%' and each byte of a multibyte character.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

}  // namespace qv::router
