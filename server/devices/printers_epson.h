// Epson printers on the network are recognised by their web page or their server field. They
// are listed with the commands the model offers, but the service drives none of them.
#pragma once

#include "server/devices/device.h"
#include "server/devices/network_device_probe.h"

namespace qv::devices {

DevicePtr detectNetworkEpsonPrinter(const networkDeviceProbe& probe, const networkTools& tools);
DevicePtr newEpsonLANPrinter(const networkDeviceProbe& probe);

}  // namespace qv::devices
