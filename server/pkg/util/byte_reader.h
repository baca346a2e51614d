// A pull source of bytes, so a consumer (the tar reader of a print job) can take its input
// lazily from whatever produces it (a base64 decoder over a request body, a plain buffer).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "server/pkg/util/result.h"

namespace qv::util {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Fills the front of `out` and returns how many bytes it wrote; 0 only at the end of the
  // stream (or when `out` is empty). After an error every later call returns an error too.
  virtual Result<std::size_t> Read(std::span<char> out) = 0;
};

// The bytes of a buffer that outlives the reader.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<std::size_t> Read(std::span<char> out) override;

 private:
  std::string_view data_;
};

}  // namespace qv::util
