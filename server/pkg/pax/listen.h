// The quick reachability check that tells discovery a payment terminal may answer at an
// address: anything accepting TCP on the terminal port within two seconds counts.
#pragma once

#include <chrono>
#include <string_view>

namespace qv::pax {

inline constexpr std::chrono::milliseconds kListenProbeLimit{2000};

// True when port 10009 of `ip` (dotted IPv4) accepts a TCP connection within two seconds. The
// connection is closed at once, without sending or reading anything.
bool IsTerminalListeningAtIP(std::string_view ip);

}  // namespace qv::pax
