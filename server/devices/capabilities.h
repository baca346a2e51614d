// What a device can actually do, one interface per capability. They are independent of each
// other and of the commands a device advertises; a handler asks for one with As<Capability>() and
// answers CommandNotSupported() when the device lacks it. Every operation is const: devices are
// shared between concurrent requests and keep no state of their own.
#pragma once

#include "server/devices/payments.h"
#include "server/devices/printers.h"
#include "server/pkg/pax/show_message.h"
#include "server/pkg/util/result.h"

namespace qv::devices {

class Printer {
 public:
  virtual ~Printer() = default;
  // The type is qualified: inside the class the name PrintJob is this operation.
  virtual util::Status PrintJob(const devices::PrintJob& job) const = 0;
};

class CashDrawerKicker {
 public:
  virtual ~CashDrawerKicker() = default;
  virtual util::Status KickCashDrawer() const = 0;
};

class TerminalResetter {
 public:
  virtual ~TerminalResetter() = default;
  virtual util::Status ResetDevice() const = 0;
};

class CardDataReader {
 public:
  virtual ~CardDataReader() = default;
  virtual util::Result<ReadCardDataResponse> ReadCardData(
      const ReadCardDataRequest& request) const = 0;
};

class PaymentTransactionStarter {
 public:
  virtual ~PaymentTransactionStarter() = default;
  virtual util::Result<PaymentTransactionResponse> StartPaymentTransaction(
      const PaymentTransactionRequest& request) const = 0;
};

class PaxCustomerFacingDisplay {
 public:
  virtual ~PaxCustomerFacingDisplay() = default;
  virtual util::Status PaxClearMessage() const = 0;
  virtual util::Status PaxShowMessage(const pax::ShowMessageRequest& request) const = 0;
};

}  // namespace qv::devices
