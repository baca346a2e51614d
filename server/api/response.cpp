/*
 * Wraps an already-encoded JSON value as {"data": value} followed by a line feed. The error and
 * plain-string replies first encode their text as a JSON string and then use the same envelope, so
 * replies differ only in status (200 or 400) and value.
 */
#include "server/api/response.h"

#include <string>

#include "server/pkg/json/writer.h"

namespace qv::api {

namespace {

std::string envelope(std::string_view json) {
  json::Writer writer;
  writer.BeginObject().Key("data").Raw(json).EndObject();
  std::string out = writer.Take();
  out.push_back('\n');
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  json::AppendString(out, text);
  return out;
}

}  // namespace

void writeJSONResponse(https::Response& w, std::string_view json) {
  w.status = 200;
  w.body = envelope(json);
}

void writeJSONErrorResponse(https::Response& w, const util::Error& err) {
  w.status = 400;
  // For an error whose text is bad, the body becomes {"data":"bad"} followed by a line feed.
  w.body = envelope(quoted(err.text()));
}

void writeJSONString(https::Response& w, std::string_view text) {
  writeJSONResponse(w, quoted(text));
}

}  // namespace qv::api
