// A bare HTTP/1.1 GET for looking at what answers on a device's web port: plain http only, a fresh
// connection per request, redirects followed, and of the final response only its fields and the
// first read of its body. Built for probing many hosts at once: each call owns everything it uses
// and leaves nothing running behind it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/util/result.h"

namespace qv::httpget {

struct Field {
  std::string name;
  std::string value;
};

struct Reply {
  unsigned status = 0;
  std::vector<Field> fields;  // in the order received
  std::string body;           // what the single body read delivered
};

struct Limits {
  // Name lookups, connects, redirects, the header and the body read together.
  std::chrono::milliseconds overall;
  int maxRedirects;
  std::size_t bodyReadSize;
};

// GETs `url` and follows redirects (301, 302, 303, 307, 308 with a Location) to http URLs. The
// request carries only Host. Any final status is a reply; its body is read once, so it may hold
// fewer bytes than the response has. Fails on a bad URL, a non-http redirect, one redirect more
// than allowed, a connection or protocol error, or the time limit.
util::Result<Reply> Get(std::string_view url, const Limits& limits);

}  // namespace qv::httpget
