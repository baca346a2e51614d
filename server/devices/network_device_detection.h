// Decides which kind of device answers at a probed address and builds it: the first vendor rule
// that recognises the probe wins. The same constructors rebuild devices from the cache file,
// given a probe that holds only an id and an address.
#pragma once

#include <string_view>
#include <vector>

#include "server/devices/device.h"
#include "server/devices/network_device_probe.h"
#include "server/pkg/ipscan/ipscan.h"

namespace qv::devices {

// Probes `ip` and asks the rules in order; no device when none recognises it.
DevicePtr detectNetworkDevice(const ipscan::IPv4& ip,
                              const networkTools& tools = defaultNetworkTools());

// Asks the rules in order about an already finished probe.
DevicePtr detectFromProbe(const networkDeviceProbe& probe, const networkTools& tools);

using networkDeviceDetectionFunc = DevicePtr (*)(const networkDeviceProbe&, const networkTools&);
// Star Micronics, Zebra, PAX, Epson: the order matters where a host matches several.
const std::vector<networkDeviceDetectionFunc>& networkDeviceDetectionFuncs();

DevicePtr detectNetworkStarMicronicsPrinter(const networkDeviceProbe& probe, const networkTools&);
DevicePtr detectNetworkZebraPrinter(const networkDeviceProbe& probe, const networkTools&);
bool isZebraPrinter(const networkDeviceProbe& probe);
// The only rule that goes back to the network: port 10009 must accept within two seconds.
DevicePtr detectNetworkPAXPaymentTerminal(const networkDeviceProbe& probe,
                                          const networkTools& tools);

// An empty model leaves two spaces in the name: "Star Micronics  (10.0.0.5)".
DevicePtr newStarMicroLANPrinter(const networkDeviceProbe& probe, std::string_view model);
DevicePtr newZebraLANPrinter(const networkDeviceProbe& probe);
DevicePtr newNetworkPAXPaymentTerminal(const networkDeviceProbe& probe);

}  // namespace qv::devices
