// The device kinds found on the shop's network. Each carries the common record plus its
// connection data; the capabilities each kind offers are declared on its class, and the
// operations behind them live beside the protocol they speak.
#pragma once

#include <utility>

#include "server/devices/device.h"
#include "server/pkg/pax/terminal.h"
#include "server/pkg/starmicronics/printer.h"
#include "server/pkg/zebra/printer.h"

namespace qv::devices {

inline constexpr const char* kVendorPAX = "pax";
inline constexpr const char* kVendorEpson = "epson";
inline constexpr const char* kVendorStarMicronics = "starmicronics";
inline constexpr const char* kVendorZebra = "zebra";

class PAXPaymentTerminal final : public Device {
 public:
  PAXPaymentTerminal(DeviceRecord record, pax::Terminal terminal)
      : Device(std::move(record)), paxTerminal_(std::move(terminal)) {}
  const pax::Terminal& paxTerminal() const { return paxTerminal_; }

 private:
  pax::Terminal paxTerminal_;
};

// Advertises printing and the drawer, yet offers neither: the browser is told what the model
// could do, and the routes answer "command not supported".
class EpsonPrinter final : public Device {
 public:
  explicit EpsonPrinter(DeviceRecord record) : Device(std::move(record)) {}
};

class StarMicronicsPrinter final : public Device {
 public:
  StarMicronicsPrinter(DeviceRecord record, starmicronics::Printer conn)
      : Device(std::move(record)), printerConn_(std::move(conn)) {}
  const starmicronics::Printer& printerConn() const { return printerConn_; }

 private:
  starmicronics::Printer printerConn_;
};

class ZebraPrinter final : public Device {
 public:
  ZebraPrinter(DeviceRecord record, zebra::Printer conn)
      : Device(std::move(record)), printerConn_(std::move(conn)) {}
  const zebra::Printer& printerConn() const { return printerConn_; }

 private:
  zebra::Printer printerConn_;
};

}  // namespace qv::devices
