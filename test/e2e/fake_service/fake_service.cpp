// A build of the service for the end-to-end tests of the device routes: the real start-up,
// server, routes and handlers, with one finder whose fixed devices write every call they receive
// to a journal file instead of reaching hardware.
//
// Environment, besides the service's own settings:
//   QV_FAKE_JOURNAL  file that receives one line per finder search and per device call
//   QV_FAKE_GATE     when this names a FIFO at search time, the search waits until a line
//                    can be read from it (the test holds a refresh open this way)
//   QV_FAKE_FAIL     when this file exists at search time, the search fails
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "server/api/server.h"
#include "server/devices/capabilities.h"
#include "server/devices/commands.h"
#include "server/devices/finder.h"
#include "server/devices/lan_devices.h"
#include "server/pkg/json/writer.h"
#include "server/pkg/log/log.h"

namespace {

using qv::devices::DeviceRecord;
using qv::util::Error;
using qv::util::Result;
using qv::util::Status;

// Unset and empty both give an empty string, which each caller below reads as "off". The variable
// is read afresh on every call.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// One whole line per write, so lines from concurrent requests never interleave.
void journal(const std::string& line) {
  // The file is opened and closed for each line, with O_APPEND, so each write lands at the current
  // end. Without a journal path the call does nothing.
  const std::string path = env("QV_FAKE_JOURNAL");
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Failing to open the journal, or to write the whole line, is reported through log::Fatal rather
  // than ignored, so a journal line is not silently lost.
  if (fd < 0) qv::log::Fatal("fake journal: ", std::strerror(errno));
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    qv::log::Fatal("fake journal: short write");
  }
  ::close(fd);
}

// Numbers are formatted by the JSON writer's AppendNumber, the same format the service's JSON
// output uses.
std::string flag(bool b) { return b ? "true" : "false"; }

std::string number(double d) {
  std::string out;
  qv::json::AppendNumber(out, d);
  return out;
}

// Built from a DeviceRecord through Device's constructor. Both overrides only journal the call and
// succeed.
class FakeStarPrinter final : public qv::devices::Device,
                              public qv::devices::Printer,
                              public qv::devices::CashDrawerKicker {
 public:
  using Device::Device;
  Status PrintJob(const qv::devices::PrintJob& job) const override {
    // A job of two pages, 10x20 and 30x40, journals "star printImages pages=2 10x20 30x40". This
    // is how a test tells the pages apart by their sizes.
    std::string line = "star printImages pages=" + std::to_string(job.Pages.size());
    for (const auto& page : job.Pages) {
      line += " " + std::to_string(page.Image.Width()) + "x" + std::to_string(page.Image.Height());
    }
    journal(line);
    return {};
  }
  Status KickCashDrawer() const override {
    journal("star kickCashDrawer");
    return {};
  }
};

// Each override journals its request fields in a fixed order. Only StartPaymentTransaction and
// PaxShowMessage can fail, each on one particular input value.
class FakePaxTerminal final : public qv::devices::Device,
                              public qv::devices::PaymentTransactionStarter,
                              public qv::devices::CardDataReader,
                              public qv::devices::TerminalResetter,
                              public qv::devices::PaxCustomerFacingDisplay {
 public:
  using Device::Device;

  Result<qv::devices::PaymentTransactionResponse> StartPaymentTransaction(
      const qv::devices::PaymentTransactionRequest& r) const override {
    journal("pax startPaymentTransaction type=" + r.Type + " amount=" + number(r.Amount) +
            " reference=" + r.Reference + " clientTransactionId=" + r.ClientTransactionID +
            " captureSignature=" + flag(r.CaptureSignature) +
            " uploadSignature=" + flag(r.UploadSignature));
    // A reference of "fail" makes the call fail, after it is journaled, so failed calls appear in
    // the journal too.
    if (r.Reference == "fail") return Error("terminal busy <try again> & wait");
    // Otherwise a fixed approval that echoes only the requested amount.
    qv::devices::PaymentTransactionResponse response;
    response.Status = "ok";
    response.Amount = r.Amount;
    response.Message = "APPROVED";
    response.MaskedAccount = "************4242";
    response.CardType = "visa";
    response.TransactionNumber = "17";
    return response;
  }

  Result<qv::devices::ReadCardDataResponse> ReadCardData(
      const qv::devices::ReadCardDataRequest& r) const override {
    journal("pax readCardData transactionType=" + r.TransactionType +
            " amount=" + number(r.Amount) + " timeout=" + std::to_string(r.Timeout) +
            " swipe=" + flag(r.AllowMagneticSwipeEntry) + " manual=" + flag(r.AllowManualEntry) +
            " contactless=" + flag(r.AllowContactlessEntry) +
            " scanner=" + flag(r.AllowScannerEntry) + " EDCType=" + r.EDCType);
    // Card reads never fail, and they return the same fixed response whatever the request.
    qv::devices::ReadCardDataResponse response;
    response.Command = "T01";
    response.ResponseCode = "000000";
    response.ResponseMessage = "OK";
    response.EntryMode = "swipe";
    return response;
  }

  Status ResetDevice() const override {
    journal("pax resetDevice");
    return {};
  }
  Status PaxClearMessage() const override {
    journal("pax paxClearMessage");
    return {};
  }
  Status PaxShowMessage(const qv::pax::ShowMessageRequest& r) const override {
    journal("pax paxShowMessage line1=" + r.Line1 + " line2=" + r.Line2 + " title=" + r.Title +
            " topDown=" + flag(r.TopDown) + " taxLine=" + r.TaxLine + " totalLine=" + r.TotalLine +
            " imageName=" + r.ImageName + " imageDescription=" + r.ImageDescription +
            " lineItemAction=" + r.LineItemAction + " itemIndex=" + r.ItemIndex);
    // A title of "fail" makes the display call fail, again after journaling.
    if (r.Title == "fail") return Error("display refused <busy> & locked");
    return {};
  }
};

// Each search journals itself, may block on the gate, may fail on the fail file, and otherwise
// returns three newly built devices.
class FakeFinder final : public qv::devices::Finder {
 public:
  qv::devices::FindResult Find() override {
    journal("find");
    const std::string gate = env("QV_FAKE_GATE");
    std::error_code ec;
    // The gate counts only when it is a FIFO at search time; an error from is_fifo counts as no
    // gate. Opening a FIFO for reading blocks until a writer opens it, and the read then waits for
    // data or for the writer to close. The "find waiting" and "find released" lines let a test see
    // when the search is held and when it is freed.
    if (!gate.empty() && std::filesystem::is_fifo(gate, ec)) {
      journal("find waiting");
      const int fd = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        char buf[64];
        // The data read is discarded, and a failed open skips the wait; either way the search goes
        // on.
        [[maybe_unused]] const auto n = ::read(fd, buf, sizeof buf);
        ::close(fd);
      }
      journal("find released");
    }
    const std::string fail = env("QV_FAKE_FAIL");
    if (!fail.empty() && std::filesystem::exists(fail, ec)) {
      // An empty list together with the error, so the search fails as a whole and returns no
      // devices.
      return {{}, Error("fake finder: scan failed")};
    }
    return {devices(), std::nullopt};
  }

 private:
  // Each search gets a new list and new device objects. The first two journal their calls; the
  // third is an EpsonPrinter, not a fake from this file.
  static qv::devices::DeviceList devices() {
    using namespace qv::devices;
    return {
        std::make_shared<FakeStarPrinter>(
            DeviceRecord{starMicronicsDeviceCommands(), "00:11:62:0a:0b:0c",
                         "Star Micronics TSP143 (192.0.2.21)", kVendorStarMicronics, "192.0.2.21"}),
        std::make_shared<FakePaxTerminal>(DeviceRecord{paxDeviceCommands(), "00:1b:72:0d:0e:0f",
                                                       "PAX Payment Terminal (192.0.2.60)",
                                                       kVendorPAX, "192.0.2.60"}),
        std::make_shared<EpsonPrinter>(DeviceRecord{epsonDeviceCommands(), "00:26:ab:01:02:03",
                                                    "Epson Printer (192.0.2.30)", kVendorEpson,
                                                    "192.0.2.30"}),
    };
  }
};

}  // namespace

// The fake finder is registered before the server starts. Settings come from the environment, as
// in the real service.
int main() {
  qv::devices::registerFinderFactory([] { return std::make_shared<FakeFinder>(); });
  qv::api::StartServer(qv::api::SettingsFromEnvironment());
}
