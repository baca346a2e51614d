// Releases a closable value on every way out of an operation, discarding whatever the close
// reports: by then the operation's own outcome is already decided.
#pragma once

#include <unistd.h>

namespace qv::util {

inline void TryClose(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

template <class Closable>
void TryClose(Closable& c) noexcept {
  try {
    c.close();
  } catch (...) {
  }
}

}  // namespace qv::util
