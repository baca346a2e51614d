// Stand-ins for real devices and finders in tests: each offers its capabilities without any
// hardware, answers as scripted and records what it was asked, safely across threads.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/devices/capabilities.h"
#include "server/devices/device.h"
#include "server/devices/finder.h"
#include "server/devices/payments.h"
#include "server/devices/printers.h"

namespace qv::devices::testing {

DeviceRecord Record(std::string id, std::string name, std::string vendor = "", std::string ip = "",
                    CommandListPtr commands = nullptr);

// A printer that keeps a copy of every job and answers with `result`.
class FakePrinter : public Device, public Printer {
 public:
  explicit FakePrinter(DeviceRecord record, util::Status result = {});
  util::Status PrintJob(const devices::PrintJob& job) const override;
  std::vector<devices::PrintJob> Jobs() const;

 private:
  util::Status result_;
  mutable std::mutex mu_;
  mutable std::vector<devices::PrintJob> jobs_;  // guarded by mu_
};

// A receipt printer with a cash drawer; `result` answers the kicks, its jobs always succeed.
class FakeDrawer final : public FakePrinter, public CashDrawerKicker {
 public:
  explicit FakeDrawer(DeviceRecord record, util::Status result = {});
  util::Status KickCashDrawer() const override;
  int Kicks() const;

 private:
  util::Status kick_result_;
  mutable std::mutex kick_mu_;
  mutable int kicks_ = 0;  // guarded by kick_mu_
};

// The answers of a FakeTerminal, one per operation.
struct TerminalScript {
  util::Result<PaymentTransactionResponse> payment = PaymentTransactionResponse{};
  util::Result<ReadCardDataResponse> card = ReadCardDataResponse{};
  util::Status reset;
  util::Status show;
  util::Status clear;
};

// A payment terminal with all four terminal capabilities.
class FakeTerminal final : public Device,
                           public PaymentTransactionStarter,
                           public CardDataReader,
                           public TerminalResetter,
                           public PaxCustomerFacingDisplay {
 public:
  struct Calls {
    std::vector<PaymentTransactionRequest> payments;
    std::vector<ReadCardDataRequest> card_reads;
    std::vector<pax::ShowMessageRequest> shown;
    int resets = 0;
    int clears = 0;
  };

  explicit FakeTerminal(DeviceRecord record, TerminalScript script = {});
  util::Result<PaymentTransactionResponse> StartPaymentTransaction(
      const PaymentTransactionRequest& request) const override;
  util::Result<ReadCardDataResponse> ReadCardData(
      const ReadCardDataRequest& request) const override;
  util::Status ResetDevice() const override;
  util::Status PaxShowMessage(const pax::ShowMessageRequest& request) const override;
  util::Status PaxClearMessage() const override;
  Calls Recorded() const;

 private:
  TerminalScript script_;
  mutable std::mutex mu_;
  mutable Calls calls_;  // guarded by mu_
};

// A finder whose every Find runs `find`; it counts the calls.
class FakeFinder final : public Finder {
 public:
  explicit FakeFinder(std::function<FindResult()> find);
  // Answers every call with a copy of `result`.
  static std::shared_ptr<FakeFinder> Returning(FindResult result);

  FindResult Find() override;
  int Calls() const;

 private:
  std::function<FindResult()> find_;
  mutable std::mutex mu_;
  int calls_ = 0;  // guarded by mu_
};

}  // namespace qv::devices::testing
