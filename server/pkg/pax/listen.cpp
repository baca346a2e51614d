/*
 * Asks netdial whether the PAX terminal port of `ip` accepts a connection within
 * kListenProbeLimit.
 */
#include "server/pkg/pax/listen.h"

#include <cstdint>

#include "server/pkg/netdial/netdial.h"
#include "server/pkg/pax/terminal.h"

namespace qv::pax {

bool IsTerminalListeningAtIP(std::string_view ip) {
  return netdial::CanConnect(ip, static_cast<std::uint16_t>(kTerminalPort), kListenProbeLimit);
}

}  // namespace qv::pax
