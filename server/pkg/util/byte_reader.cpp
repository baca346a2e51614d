/*
 * Copies as many bytes as fit and drops them from the view, so an exhausted buffer reads 0.
 */
#include "server/pkg/util/byte_reader.h"

#include <algorithm>

namespace qv::util {

Result<std::size_t> StringReader::Read(std::span<char> out) {
  const std::size_t n = std::min(out.size(), data_.size());
  std::copy_n(data_.data(), n, out.data());
  data_.remove_prefix(n);
  return n;
}

}  // namespace qv::util
