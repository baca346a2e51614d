// Every piece of hardware the service can reach is a Device: an id, a name, a vendor word, an
// address and the commands it advertises. What it can actually do is a separate capability
// interface; handlers ask for the capability at run time. Devices are built once by their finder,
// never change, and are shared between the registry, the cache and concurrent requests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "server/pkg/util/result.h"

namespace qv::devices {

using util::Error;
using util::ErrorKind;
using util::Result;
using util::Status;

// Property values advertised to the client: booleans and numbers.
using CommandPropValue = std::variant<bool, double>;
// Sorted by key, so the JSON form lists "dpi" before "labels" and "receipts".
using CommandProps = std::map<std::string, CommandPropValue>;

struct CommandDefinition {
  std::string Name;    // last path segment of the command's route
  CommandProps Props;  // left out of the JSON form when empty
};

using CommandList = std::vector<CommandDefinition>;
// Network devices of one kind all refer to the same process-wide list.
using CommandListPtr = std::shared_ptr<const CommandList>;

// The common record every concrete device carries.
struct DeviceRecord {
  CommandListPtr commands;
  std::string id;
  std::string name;
  std::string vendor;  // "pax", "epson", "starmicronics", "zebra"; empty for a print queue
  std::string ip;      // dotted IPv4; empty for a print queue
};

class Device {
 public:
  explicit Device(DeviceRecord record);
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const CommandList& Commands() const;
  const std::string& ID() const { return record_.id; }
  const std::string& IP() const { return record_.ip; }
  const std::string& Name() const { return record_.name; }
  const std::string& Vendor() const { return record_.vendor; }

  // "Device(<id>: <name>)"
  std::string String() const;
  // {"id","name","vendor"?,"ip"?,"commands":[{"name","props"?}]} in that key order.
  std::string MarshalJSON() const;

 private:
  DeviceRecord record_;
};

using DevicePtr = std::shared_ptr<const Device>;
using DeviceList = std::vector<DevicePtr>;

template <class Capability>
const Capability* As(const Device& d) {
  return dynamic_cast<const Capability*>(&d);
}

// Orders by Name, byte by byte ("Z" before "a"); equal names end in no defined order.
void SortByName(DeviceList& list);

// The error of a route whose device lacks the capability: "command not supported".
Error CommandNotSupported();

}  // namespace qv::devices
