// The reply forms every route shares: the JSON envelope {"data": value} with a closing line feed,
// and the error reply, status 400 with the error's text as "data".
#pragma once

#include <string_view>

#include "server/pkg/https/message.h"
#include "server/pkg/util/result.h"

namespace qv::api {

// `json` is an already-encoded JSON value (from qv::json::Writer or a record's writer).
void writeJSONResponse(https::Response& w, std::string_view json);
void writeJSONErrorResponse(https::Response& w, const util::Error& err);

// Success reply whose value is a JSON string.
void writeJSONString(https::Response& w, std::string_view text);

}  // namespace qv::api
