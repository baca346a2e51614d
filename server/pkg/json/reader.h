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

// Reads the first JSON value of `text`, which must be an object, into `fields`; bytes after it are
// not examined. Returns the number of bytes consumed: leading white space and the value, not the
// white space after it, so a caller reads a stream of values by dropping that many bytes and
// calling again until the error kind is kEndOfFile.
//
// Text that holds only white space gives the error "EOF" (ErrorKind::kEndOfFile); text that ends
// inside a value gives "unexpected EOF"; malformed JSON names the offending byte and its offset.
// `record` names the record in error texts ("json: cannot read string into field
// PaymentTransactionRequest.amount of type number"). An exact key match wins over one that differs
// only in ASCII case, whichever comes later; among equal matches the last key wins. Strings with
// malformed UTF-8 are kept with U+FFFD in place of each bad byte. On an error some fields may
// already be set.
util::Result<std::size_t> ReadObject(std::string_view text, std::string_view record,
                                     std::span<const Field> fields);

}  // namespace qv::json
