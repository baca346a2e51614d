// JSON writing in the service's one form: fields in the order the caller writes them, mapping keys
// sorted by the caller (std::map), HTML-safe escapes (\u003c \u003e \u0026 \u2028 \u2029),
// invalid UTF-8 replaced by U+FFFD, and numbers in the shortest form that reads back the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::json {

// Appends a JSON string literal (quotes included) for `text`. Each byte that does not belong to a
// well-formed UTF-8 sequence is written as the escape \ufffd, so the output is always valid.
void AppendString(std::string& out, std::string_view text);
// Appends the shortest decimal form of `value` that reads back as the same double: plain notation
// for 1e-6 <= |value| < 1e21 (12.5, 160, 1000000, -0), exponent form outside it (1e+21, 1e-7).
// NaN and the infinities have no JSON form and are written as null.
void AppendNumber(std::string& out, double value);

// A small streaming writer; commas and colons are placed automatically. Calls must nest properly
// (a Key before each value inside an object, none inside an array); a mistake is an assert.
class Writer {
 public:
  // Room for a small reply up front: growing from nothing costs a few allocations per reply.
  Writer() { out_.reserve(128); }
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Number(double value);
  Writer& Int(std::int64_t value);
  Writer& Bool(bool value);
  Writer& Null();
  // Inserts an already-encoded JSON value (for nesting another writer's output).
  Writer& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  // Per open container, whether nothing is written in it yet; a string, which holds the usual
  // few levels without allocating.
  std::string first_;
  bool after_key_ = false;
};

}  // namespace qv::json
