// The network connection record of a Star Micronics receipt printer: raster data and the drawer
// kick go to TCP port 9100 of this address.
#pragma once

#include <string>

namespace qv::starmicronics {

struct Printer {
  std::string ip;
};

}  // namespace qv::starmicronics
