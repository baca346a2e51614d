// The network connection record of a Zebra label printer: ZPL goes to TCP port 9100 of this
// address.
#pragma once

#include <string>

namespace qv::zebra {

struct Printer {
  std::string ip;
};

}  // namespace qv::zebra
