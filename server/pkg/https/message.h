// The one request and response type behind both protocols: the HTTP/1.1 and HTTP/2 sessions
// translate to and from these, so routing and handlers never see a protocol library's types.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::https {

using Headers = std::vector<std::pair<std::string, std::string>>;  // names as received / to send

struct Request {
  std::string method;  // "GET", "POST", "OPTIONS", ...
  // The path of the target, percent-decoded, without the query ("/devices/abc/printImages").
  std::string path;
  std::string query;  // the raw query after "?", empty when absent
  Headers headers;    // in arrival order; names lower-cased
  std::string body;
  bool http2 = false;
  // Set when the body passed Options::max_body_bytes: the body is then empty and the handler
  // answers with its own error reply.
  bool body_too_large = false;

  // First value of a header (name matched without regard to case), empty when absent.
  std::string_view Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  // In the order to send; names as written ("Content-Type"). Content-Length is always taken from
  // the body, and HTTP/1.1 connection headers are the server's own.
  Headers headers;
  std::string body;

  void Set(std::string_view name, std::string value);  // replaces a header of that name
};

}  // namespace qv::https
