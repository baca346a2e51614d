#include "server/devices/printers_epson.h"

#include <re2/re2.h>

#include <memory>
#include <string>

#include "server/devices/commands.h"
#include "server/devices/lan_devices.h"

namespace qv::devices {
namespace {

const RE2& epsonRegexp() {
  static const RE2 kPattern("Epson", RE2::Latin1);
  return kPattern;
}

// The first value of the "Server" field, whatever the letter case of its name.
std::string_view serverField(const networkDeviceProbe& probe) {
  if (!probe.httpResponseHeader) return {};
  // Of several "Server" fields only the first received counts; find() may return any of them.
  const auto [first, last] = probe.httpResponseHeader->equal_range("Server");
  return first == last ? std::string_view() : std::string_view(first->second);
}

}  // namespace

DevicePtr detectNetworkEpsonPrinter(const networkDeviceProbe& probe, const networkTools&) {
  if (RE2::PartialMatch(probe.httpResponseBody, epsonRegexp()) ||
      RE2::PartialMatch(serverField(probe), epsonRegexp())) {
    return newEpsonLANPrinter(probe);
  }
  return nullptr;
}

DevicePtr newEpsonLANPrinter(const networkDeviceProbe& probe) {
  const std::string ip = probe.ip.String();
  return std::make_shared<const EpsonPrinter>(DeviceRecord{.commands = epsonDeviceCommands(),
                                                           .id = probe.id,
                                                           .name = "Epson Printer (" + ip + ")",
                                                           .vendor = kVendorEpson,
                                                           .ip = ip});
}

}  // namespace qv::devices
