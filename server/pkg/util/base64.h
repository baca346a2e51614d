// Base64 decoding of request bodies (standard alphabet, "=" padding) as a lazy byte stream: the
// consumer pulls decoded bytes as it needs them, and line breaks of wrapped text are skipped.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "server/pkg/util/byte_reader.h"
#include "server/pkg/util/result.h"

namespace qv::util {

// Decodes `text`, which must outlive the decoder. CR and LF are skipped wherever they stand; any
// other byte outside the alphabet, a group cut short, misplaced padding or anything after the
// padding is an error whose text names the offending input byte. The first error sticks.
class Base64Decoder final : public ByteReader {
 public:
  explicit Base64Decoder(std::string_view text) : in_(text) {}
  Result<std::size_t> Read(std::span<char> out) override;

 private:
  // Decodes the next group of four characters into up to three bytes; 0 at the clean end.
  Result<std::size_t> NextGroup(char (&bytes)[3]);
  Result<std::size_t> FinishPadded(std::uint32_t bits, int count, std::size_t at, char (&bytes)[3]);

  std::string_view in_;
  std::size_t pos_ = 0;
  char pending_[3] = {};  // decoded bytes of a group that did not fit the caller's buffer
  std::size_t pending_begin_ = 0;
  std::size_t pending_end_ = 0;
  bool finished_ = false;
  std::optional<Error> error_;
};

}  // namespace qv::util
