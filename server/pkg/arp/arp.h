// Reads the system's ARP table by running `arp -an` and parsing what it prints: which MAC
// address answers for which IPv4 address on the local network.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/util/result.h"

namespace qv::arp {

// Runs a system command found through PATH and returns its standard output. A command that
// cannot start or that ends with a failure status is an error.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual util::Result<std::string> Run(const std::string& command,
                                        const std::vector<std::string>& args) const = 0;
};

// Starts the command directly (no shell), so nothing in the arguments is ever interpreted.
class ExecRunner final : public CommandRunner {
 public:
  util::Result<std::string> Run(const std::string& command,
                                const std::vector<std::string>& args) const override;
};

// IPv4 address text -> normalised MAC address.
using MACTable = std::map<std::string, std::string>;

// The current ARP table, or nothing when `arp -an` could not be run or failed.
std::optional<MACTable> Table(const CommandRunner& runner);
std::optional<MACTable> Table();

// Parses `arp -an` output: address in the second field (parentheses removed), MAC text in the
// fourth. Lines with fewer fields and unresolved entries ("(incomplete)", or "<incomplete>" from
// the Linux tool) add nothing; a later line for an address replaces an earlier one.
MACTable ParseTable(std::string_view output);

// "0-1B-63-84-45-E6" and "0:1b:63:84:45:e6" both become "00:1b:63:84:45:e6".
std::string normalizeMACAddr(std::string_view mac);

}  // namespace qv::arp
