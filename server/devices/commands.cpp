/*
 * Builds each vendor's command list once, on the first call, as a function-local static pointer to
 * a const list. The function returns a reference to that pointer, so every device of that kind
 * shares one list.
 */
#include "server/devices/commands.h"

#include <memory>
#include <utility>

namespace qv::devices {
namespace {

CommandListPtr MakeList(CommandList list) {
  return std::make_shared<const CommandList>(std::move(list));
}

}  // namespace

const CommandListPtr& paxDeviceCommands() {
  static const CommandListPtr kList =
      MakeList({{"startPaymentTransaction", {}}, {"resetDevice", {}}, {"readCardData", {}}});
  return kList;
}

// Epson printers advertise what the model can do even though no route serves it here.
const CommandListPtr& epsonDeviceCommands() {
  static const CommandListPtr kList =
      MakeList({{"printImages", {{"receipts", true}, {"dpi", 160.0}}}, {"kickCashDrawer", {}}});
  return kList;
}

const CommandListPtr& starMicronicsDeviceCommands() {
  static const CommandListPtr kList =
      MakeList({{"printImages", {{"receipts", true}, {"dpi", 160.0}}}, {"kickCashDrawer", {}}});
  return kList;
}

const CommandListPtr& zebraPrinterCommands() {
  static const CommandListPtr kList =
      MakeList({{"printImages", {{"labels", true}, {"dpi", 203.0}}}});
  return kList;
}

}  // namespace qv::devices
