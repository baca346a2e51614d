/*
 * Runs a probe of one IPv4 address through a fixed list of vendor rules and builds the device for
 * the first rule that returns one. detectNetworkDevice fills a fresh probe through run and hands
 * it to detectFromProbe, which walks networkDeviceDetectionFuncs in order and stops at the first
 * non-null result. The Star Micronics and Zebra rules only search the probe's telnet banner and
 * HTTP body, while the PAX rule asks tools.isTerminalListeningAtIP about the address. Each
 * constructor pairs a DeviceRecord from lanRecord with a vendor connection built from the probe's
 * address.
 */
#include "server/devices/network_device_detection.h"

#include <re2/re2.h>

#include <memory>
#include <string>

#include "server/devices/commands.h"
#include "server/devices/lan_devices.h"
#include "server/devices/printers_epson.h"

namespace qv::devices {
namespace {

// Latin-1 matching keeps the search byte by byte: banners carry telnet negotiation bytes and
// zeros, and \s and \w stay ASCII either way.
const RE2& starMicronicsRegexp() {
  // A plain case-sensitive substring search, so a banner reading "STAR MICRONICS" does not match.
  static const RE2 kPattern("Star Micronics", RE2::Latin1);
  return kPattern;
}
const RE2& starMicronicsModelRegexp() {
  // Captures the first run of word characters after "Device Model", optional whitespace, a colon
  // and exactly one space; for "Device Model \t : TSP654II-x" the capture stops at the hyphen and
  // gives "TSP654II".
  static const RE2 kPattern(R"(Device Model\s*: (\w+))", RE2::Latin1);
  return kPattern;
}
const RE2& zebraRegexp() {
  static const RE2 kPattern("Zebra", RE2::Latin1);
  return kPattern;
}

// Fills the fields the three LAN constructors here share; id and address come straight from the
// probe, so a probe whose id is its address keeps that id.
DeviceRecord lanRecord(const networkDeviceProbe& probe, CommandListPtr commands, std::string name,
                       const char* vendor) {
  return DeviceRecord{.commands = std::move(commands),
                      .id = probe.id,
                      .name = std::move(name),
                      .vendor = vendor,
                      .ip = probe.ip.String()};
}

}  // namespace

// Built once on first call; the order is the priority, so a host whose banner says Star Micronics
// and whose page says Zebra becomes a Star printer.
const std::vector<networkDeviceDetectionFunc>& networkDeviceDetectionFuncs() {
  static const std::vector<networkDeviceDetectionFunc> kRules = {
      detectNetworkStarMicronicsPrinter,
      detectNetworkZebraPrinter,
      detectNetworkPAXPaymentTerminal,
      detectNetworkEpsonPrinter,
  };
  return kRules;
}

DevicePtr detectFromProbe(const networkDeviceProbe& probe, const networkTools& tools) {
  // Returns on the first non-null device and later rules never run, which is why a Zebra match
  // keeps the PAX rule from touching the network.
  for (const networkDeviceDetectionFunc rule : networkDeviceDetectionFuncs()) {
    if (DevicePtr device = rule(probe, tools)) return device;
  }
  return nullptr;
}

// The probe starts with only the address; run fills the id, HTTP, print-port and banner facts
// before any rule sees it.
DevicePtr detectNetworkDevice(const ipscan::IPv4& ip, const networkTools& tools) {
  networkDeviceProbe probe;
  probe.ip = ip;
  probe.run(tools);
  return detectFromProbe(probe, tools);
}

DevicePtr detectNetworkStarMicronicsPrinter(const networkDeviceProbe& probe, const networkTools&) {
  if (!RE2::PartialMatch(probe.telnetHeader, starMicronicsRegexp())) return nullptr;
  std::string model;
  // On no match the model is forced empty, so the name gets two spaces between the vendor and the
  // bracket.
  if (!RE2::PartialMatch(probe.telnetHeader, starMicronicsModelRegexp(), &model)) model.clear();
  return newStarMicroLANPrinter(probe, model);
}

bool isZebraPrinter(const networkDeviceProbe& probe) {
  // Either the HTTP page or the telnet banner may name the vendor; the banner is only searched
  // when the body does not match.
  return RE2::PartialMatch(probe.httpResponseBody, zebraRegexp()) ||
         RE2::PartialMatch(probe.telnetHeader, zebraRegexp());
}

DevicePtr detectNetworkZebraPrinter(const networkDeviceProbe& probe, const networkTools&) {
  return isZebraPrinter(probe) ? newZebraLANPrinter(probe) : nullptr;
}

DevicePtr detectNetworkPAXPaymentTerminal(const networkDeviceProbe& probe,
                                          const networkTools& tools) {
  // Reached only when neither Star nor Zebra matched, and it costs a network check against the
  // probe's address.
  return tools.isTerminalListeningAtIP(probe.ip.String()) ? newNetworkPAXPaymentTerminal(probe)
                                                          : nullptr;
}

DevicePtr newStarMicroLANPrinter(const networkDeviceProbe& probe, std::string_view model) {
  const std::string ip = probe.ip.String();
  return std::make_shared<const StarMicronicsPrinter>(
      lanRecord(probe, starMicronicsDeviceCommands(),
                "Star Micronics " + std::string(model) + " (" + ip + ")", kVendorStarMicronics),
      starmicronics::Printer{ip});
}

DevicePtr newZebraLANPrinter(const networkDeviceProbe& probe) {
  const std::string ip = probe.ip.String();
  return std::make_shared<const ZebraPrinter>(
      lanRecord(probe, zebraPrinterCommands(), "Zebra Printer (" + ip + ")", kVendorZebra),
      zebra::Printer{ip});
}

DevicePtr newNetworkPAXPaymentTerminal(const networkDeviceProbe& probe) {
  const std::string ip = probe.ip.String();
  return std::make_shared<const PAXPaymentTerminal>(
      lanRecord(probe, paxDeviceCommands(), "PAX Payment Terminal (" + ip + ")", kVendorPAX),
      pax::Terminal{"http://" + ip + ":" + std::to_string(pax::kTerminalPort)});
}

}  // namespace qv::devices
