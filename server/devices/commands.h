// The vendor command tables: what each network device kind advertises to the browser. Built once,
// read-only afterwards; every device of a kind refers to the same list.
#pragma once

#include "server/devices/device.h"

namespace qv::devices {

const CommandListPtr& paxDeviceCommands();
const CommandListPtr& epsonDeviceCommands();
const CommandListPtr& starMicronicsDeviceCommands();
const CommandListPtr& zebraPrinterCommands();

}  // namespace qv::devices
