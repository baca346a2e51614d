/*
 * ASCII-only helpers for reading HTTP requests and writing replies: case folding, request-target
 * splitting with percent-decoding, header name and value checks, status reason phrases, and fault
 * lines on standard error. ParseTarget matches schemes through startsWithFold, EqualFold and
 * LowerAscii. Lowered and CleanFieldValue are copying wrappers around AssignLowered and
 * AppendCleanFieldValue, which write into a caller's buffer. No function keeps state between
 * calls.
 */
#include "server/pkg/https/wire.h"

#include <algorithm>
#include <cstdio>

namespace qv::https::detail {
namespace {

// Returns 0–15 for a hex digit of either case and -1 for anything else, so the caller rejects bad
// digits with one sign check.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Letters, digits and the listed symbols pass; space, colon, CR and LF fail, so "Bad Name" and
// "Bad:Name" are rejected.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// Maps only 'A'–'Z', leaving bytes above 0x7f alone, so the result never depends on a locale.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The size check comes first, so std::equal never reads past the end of b.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

std::string Lowered(std::string_view s) {
  std::string out;
  AssignLowered(out, s);
  return out;
}

void AssignLowered(std::string& out, std::string_view s) {
  out.assign(s);
  for (auto& c : out) c = LowerAscii(c);
}

// Returns false as soon as a check fails; by then path and query may already hold partial results.
bool ParseTarget(std::string_view target, std::string& path, std::string& query) {
  // Any control byte, space or DEL rejects the whole target, query included, before any output is
  // written.
  for (const char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  if (target == "*") {
    path.clear();
    path.push_back('*');
    query.clear();
    return true;
  }
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (!startsWithFold(target, scheme)) continue;
    target.remove_prefix(scheme.size());
    const auto end = target.find_first_of("/?");
    target = end == std::string_view::npos ? std::string_view("/") : target.substr(end);
    if (target.front() == '?') return false;  // absolute-form needs a path before the query
    break;
  }
  // Reached with the original target when no scheme matched: "devices" and "" fail here.
  if (target.empty() || target.front() != '/') return false;
  const auto q = target.find('?');
  const std::string_view raw = target.substr(0, q);
  // Everything after the first '?' stays undecoded. "/?" gives an empty query, the same as having
  // no '?'.
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  path.clear();
  path.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path += raw[i];
      continue;
    }
    // Needs two characters after '%': in "/a%2", i is 2 and the size is 4, so 4 >= 4 rejects it.
    if (i + 2 >= raw.size()) return false;
    const int hi = hexValue(raw[i + 1]);
    const int lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%3F" becomes a literal '?' in the path and '+' stays '+'. Adding two to i, plus the loop's
    // increment, skips both hex digits.
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool ValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

std::string CleanFieldValue(std::string_view value) {
  std::string out;
  AppendCleanFieldValue(out, value);
  return out;
}

// Cleaning starts at the old end of out, so earlier content is untouched. Each CR, LF or NUL
// becomes exactly one space, so the length is kept.
void AppendCleanFieldValue(std::string& out, std::string_view value) {
  const std::size_t start = out.size();
  out += value;
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  }
}

// Unlisted codes such as 418 get an empty view, never a null pointer.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return {};
  }
}

void ReportFault(std::string_view line) {
  std::string out = "https: ";
  out += line;
  out += '\n';
  // One write per line, so lines from several connections never interleave.
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace qv::https::detail
