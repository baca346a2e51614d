/*
 * Implements the test doubles. Each fake returns a fixed scripted answer and records every request
 * under its own mutex. Tests can therefore read back the calls from another thread while the code
 * under test runs.
 */
#include "server/devices/testing/fake_devices.h"

#include <utility>

namespace qv::devices::testing {

DeviceRecord Record(std::string id, std::string name, std::string vendor, std::string ip,
                    CommandListPtr commands) {
  // Positional order matters: commands come first in DeviceRecord, ahead of id, name, vendor and
  // address.
  return DeviceRecord{std::move(commands), std::move(id), std::move(name), std::move(vendor),
                      std::move(ip)};
}

FakePrinter::FakePrinter(DeviceRecord record, util::Status result)
    : Device(std::move(record)), result_(std::move(result)) {}

util::Status FakePrinter::PrintJob(const devices::PrintJob& job) const {
  const std::lock_guard lock(mu_);
  jobs_.push_back(job);
  return result_;
}

std::vector<devices::PrintJob> FakePrinter::Jobs() const {
  const std::lock_guard lock(mu_);
  return jobs_;
}

FakeDrawer::FakeDrawer(DeviceRecord record, util::Status result)
    : FakePrinter(std::move(record)), kick_result_(std::move(result)) {}

util::Status FakeDrawer::KickCashDrawer() const {
  // This is a separate mutex from the printer's, so kicks and print jobs do not serialize against
  // each other.
  const std::lock_guard lock(kick_mu_);
  ++kicks_;
  return kick_result_;
}

int FakeDrawer::Kicks() const {
  const std::lock_guard lock(kick_mu_);
  return kicks_;
}

FakeTerminal::FakeTerminal(DeviceRecord record, TerminalScript script)
    : Device(std::move(record)), script_(std::move(script)) {}

util::Result<PaymentTransactionResponse> FakeTerminal::StartPaymentTransaction(
    const PaymentTransactionRequest& request) const {
  const std::lock_guard lock(mu_);
  calls_.payments.push_back(request);
  return script_.payment;
}

util::Result<ReadCardDataResponse> FakeTerminal::ReadCardData(
    const ReadCardDataRequest& request) const {
  const std::lock_guard lock(mu_);
  calls_.card_reads.push_back(request);
  return script_.card;
}

util::Status FakeTerminal::ResetDevice() const {
  const std::lock_guard lock(mu_);
  ++calls_.resets;
  return script_.reset;
}

util::Status FakeTerminal::PaxShowMessage(const pax::ShowMessageRequest& request) const {
  const std::lock_guard lock(mu_);
  calls_.shown.push_back(request);
  return script_.show;
}

util::Status FakeTerminal::PaxClearMessage() const {
  const std::lock_guard lock(mu_);
  ++calls_.clears;
  return script_.clear;
}

FakeTerminal::Calls FakeTerminal::Recorded() const {
  const std::lock_guard lock(mu_);
  // Returns a copy, so the caller's view is not changed by later calls.
  return calls_;
}

FakeFinder::FakeFinder(std::function<FindResult()> find) : find_(std::move(find)) {}

std::shared_ptr<FakeFinder> FakeFinder::Returning(FindResult result) {
  // The lambda owns its own copy and hands out a fresh copy on every call.
  return std::make_shared<FakeFinder>([result = std::move(result)] { return result; });
}

FindResult FakeFinder::Find() {
  {
    const std::lock_guard lock(mu_);
    ++calls_;
  }
  // find_ runs outside the lock, so a find held in a Gate still lets Calls and other Finds
  // proceed.
  return find_();
}

int FakeFinder::Calls() const {
  const std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace qv::devices::testing
