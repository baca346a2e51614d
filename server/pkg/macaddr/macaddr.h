// The ARP snapshot that one network scan reads: taken once before the scan, so every probe of
// that scan sees the same table, and replaced whole by the next snapshot.
#pragma once

#include <string>
#include <string_view>

#include "server/pkg/arp/arp.h"

namespace qv::macaddr {

// Replaces the snapshot with the table `arp -an` gives now (no table when it fails).
void UpdateCache();
void UpdateCache(const arp::CommandRunner& runner);

// The normalised MAC address of `ip` in the current snapshot, or empty text when the address
// is absent or there is no table.
std::string Lookup(std::string_view ip);

}  // namespace qv::macaddr
