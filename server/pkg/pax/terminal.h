// The endpoint of one PAX payment terminal: the terminal speaks its command protocol inside
// HTTP GET requests to this base URL.
#pragma once

#include <string>

namespace qv::pax {

inline constexpr int kTerminalPort = 10009;

struct Terminal {
  std::string URL;  // "http://192.168.1.60:10009"
};

}  // namespace qv::pax
