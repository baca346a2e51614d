// Reading request records from JSON text: the first JSON value only, keys matched exactly first
// and then without regard to case, unknown keys ignored, null or missing leaving the zero value,
// a wrong JSON type or a fraction for an integer an error naming the field and the type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "server/pkg/util/result.h"

namespace qv::json {

using Target = std::variant<std::string*, double*, std::int64_t*, bool*>;

struct Field {
  std::string_view key;  // the JSON key as declared ("amount", "EDCType")
  Target target;
};

// Reads the first JSON value of `text`, which must be an object, into `fields`.
// Returns the number of bytes consumed (so a caller can read a stream of values one by one).
// Text that holds only white space gives the error "EOF" (ErrorKind::kEndOfFile); text that ends
// inside a value gives "unexpected EOF". `record` names the record in error texts.
util::Result<std::size_t> ReadObject(std::string_view text, std::string_view record,
                                     std::span<const Field> fields);

}  // namespace qv::json
