/*
 * Implements Device's accessors, its string and JSON forms, sorting by name, and the shared
 * not-supported error. MarshalJSON writes the record in a fixed key order and skips an empty
 * vendor or ip. Each command property is written as a JSON boolean or number, depending on which
 * variant alternative it holds.
 */
#include "server/devices/device.h"

#include <algorithm>
#include <utility>

#include "server/pkg/json/writer.h"

namespace qv::devices {

Device::Device(DeviceRecord record) : record_(std::move(record)) {}

const CommandList& Device::Commands() const {
  static const CommandList kNone;
  // A device with no command list reads as empty, so its JSON carries "commands":[].
  return record_.commands ? *record_.commands : kNone;
}

std::string Device::String() const { return "Device(" + record_.id + ": " + record_.name + ")"; }

std::string Device::MarshalJSON() const {
  json::Writer w;
  w.BeginObject();
  w.Key("id").String(record_.id);
  w.Key("name").String(record_.name);
  if (!record_.vendor.empty()) w.Key("vendor").String(record_.vendor);
  if (!record_.ip.empty()) w.Key("ip").String(record_.ip);
  w.Key("commands").BeginArray();
  for (const CommandDefinition& command : Commands()) {
    w.BeginObject().Key("name").String(command.Name);
    if (!command.Props.empty()) {
      w.Key("props").BeginObject();
      for (const auto& [key, value] : command.Props) {
        w.Key(key);
        if (const bool* flag = std::get_if<bool>(&value)) {
          w.Bool(*flag);
        } else {
          // Whatever is not a bool is a double, because the variant holds only those two
          // alternatives.
          w.Number(std::get<double>(value));
        }
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

void SortByName(DeviceList& list) {
  std::sort(list.begin(), list.end(),
            [](const DevicePtr& a, const DevicePtr& b) { return a->Name() < b->Name(); });
}

Error CommandNotSupported() {
  // The error is built once, and each call returns a copy of it.
  static const Error kCommandNotSupported("command not supported", ErrorKind::kNotSupported);
  return kCommandNotSupported;
}

}  // namespace qv::devices
