#include "server/api/handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "server/api/test_service.h"
#include "server/devices/commands.h"
#include "server/devices/lan_devices.h"
#include "server/devices/payments.h"
#include "server/devices/printers_tar.h"
#include "server/devices/testing/fake_devices.h"
#include "server/pkg/json/writer.h"
#include "server/pkg/util/base64.h"

namespace qv::api {
namespace {

using devices::testing::FakeDrawer;
using devices::testing::FakeFinder;
using devices::testing::FakePrinter;
using devices::testing::FakeTerminal;
using devices::testing::Record;
using devices::testing::TerminalScript;
using testing::TestService;

constexpr auto kWait = std::chrono::seconds(10);

std::string reply(std::string_view json) { return "{\"data\":" + std::string(json) + "}\n"; }
std::string errorReply(std::string_view text) {
  std::string quoted;
  json::AppendString(quoted, text);
  return reply(quoted);
}

const std::string kNotSupported = errorReply("command not supported");
const std::string kEOF = errorReply("EOF");
const std::string kTooLarge = errorReply("request body too large (limit 32 MiB)");
const std::string kResultTrue = reply(R"({"result":true})");

std::shared_ptr<FakeDrawer> starPrinter() {
  return std::make_shared<FakeDrawer>(Record("star-1", "Star Micronics TSP143 (10.0.0.21)",
                                             devices::kVendorStarMicronics, "10.0.0.21",
                                             devices::starMicronicsDeviceCommands()));
}
std::shared_ptr<FakeTerminal> paxTerminal(TerminalScript script = {}) {
  return std::make_shared<FakeTerminal>(
      Record("pax-1", "PAX Payment Terminal (10.0.0.60)", devices::kVendorPAX, "10.0.0.60",
             devices::paxDeviceCommands()),
      std::move(script));
}
std::shared_ptr<const devices::EpsonPrinter> epsonPrinter() {
  return std::make_shared<const devices::EpsonPrinter>(
      Record("epson-1", "Epson Printer (10.0.0.30)", devices::kVendorEpson, "10.0.0.30",
             devices::epsonDeviceCommands()));
}

class DeviceRoutesTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDrawer> star = starPrinter();
  std::shared_ptr<FakeTerminal> pax = paxTerminal();
  std::shared_ptr<const devices::EpsonPrinter> epson = epsonPrinter();
  TestService service{FakeFinder::Returning({{star, pax, epson}, std::nullopt})};

  void expectNoDeviceCalled() const {
    EXPECT_EQ(star->Kicks(), 0);
    EXPECT_TRUE(star->Jobs().empty());
    const auto calls = pax->Recorded();
    EXPECT_TRUE(calls.payments.empty());
    EXPECT_TRUE(calls.card_reads.empty());
    EXPECT_TRUE(calls.shown.empty());
    EXPECT_EQ(calls.resets, 0);
    EXPECT_EQ(calls.clears, 0);
  }
};

constexpr std::string_view kDeviceRoutes[] = {
    "printImages",     "resetDevice",    "readCardData",           "paxShowMessage",
    "paxClearMessage", "kickCashDrawer", "startPaymentTransaction"};

TEST_F(DeviceRoutesTest, UnknownIdOnEveryRoute) {
  for (const auto route : kDeviceRoutes) {
    SCOPED_TRACE(route);
    for (const std::string id : {"nope", "<b>&"}) {
      const auto w = service.Auth("POST", "/devices/" + id + "/" + std::string(route), "{}");
      EXPECT_EQ(w.status, 400);
      EXPECT_EQ(w.body, errorReply("Device not found: " + id));
      EXPECT_EQ(testing::HeaderValue(w, "Content-Type"), "application/json");
    }
  }
  EXPECT_EQ(service.Auth("POST", "/devices/<b>&/resetDevice").body,
            reply(R"("Device not found: \u003cb\u003e\u0026")"));
  expectNoDeviceCalled();
}

// Lookup, then the body of JSON routes, then the capability: the first failing step decides.
TEST_F(DeviceRoutesTest, StepsAreTakenInOrder) {
  const std::string bad_json = R"({"amount":)";
  const std::string wrong_type = R"({"amount":"12.50"})";
  const std::string reader_error = devices::ReadReadCardDataRequest(bad_json).error().text();
  const std::string type_error = devices::ReadPaymentTransactionRequest(wrong_type).error().text();
  util::Base64Decoder garbage_decoder("not base64!");
  const std::string base64_error = devices::ReadTar(garbage_decoder).error().text();
  ASSERT_NE(reader_error, "EOF");

  const struct {
    std::string target, body;
    bool too_large;
    std::string want;
  } kCases[] = {
      {"/devices/epson-1/kickCashDrawer", "", false, kNotSupported},
      {"/devices/pax-1/kickCashDrawer", "", false, kNotSupported},
      {"/devices/star-1/readCardData", "", false, kEOF},
      {"/devices/star-1/readCardData", "  \n", false, kEOF},
      {"/devices/star-1/readCardData", "{}", false, kNotSupported},
      {"/devices/star-1/readCardData", bad_json, false, errorReply(reader_error)},
      {"/devices/star-1/readCardData", "", true, kTooLarge},
      {"/devices/star-1/paxShowMessage", "", false, kEOF},
      {"/devices/star-1/paxShowMessage", "{}", false, kNotSupported},
      {"/devices/epson-1/paxShowMessage", "{}", false, kNotSupported},
      {"/devices/star-1/startPaymentTransaction", "", false, kEOF},
      {"/devices/star-1/startPaymentTransaction", "{}", false, kNotSupported},
      {"/devices/epson-1/startPaymentTransaction", wrong_type, false, errorReply(type_error)},
      {"/devices/pax-1/startPaymentTransaction", "", true, kTooLarge},
      {"/devices/star-1/paxClearMessage", "ignored", false, kNotSupported},
      {"/devices/epson-1/resetDevice", "ignored", false, kNotSupported},
      // The print body is only read once the capability is known.
      {"/devices/pax-1/printImages", "not base64!", false, kNotSupported},
      {"/devices/pax-1/printImages", "", true, kNotSupported},
      {"/devices/epson-1/printImages", "", false, kNotSupported},
      {"/devices/star-1/printImages", "not base64!", false, errorReply(base64_error)},
      {"/devices/star-1/printImages", "", true, kTooLarge},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target + " [" + c.body + "]" + (c.too_large ? " too large" : ""));
    const auto w = service.Auth("POST", c.target, c.body, c.too_large);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, c.want);
  }
  expectNoDeviceCalled();
}

TEST_F(DeviceRoutesTest, SuccessValues) {
  auto w = service.Auth("POST", "/devices/star-1/kickCashDrawer", "ignored");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, reply(R"("Successfully kicked cash drawer")"));
  EXPECT_EQ(star->Kicks(), 1);

  // An empty body is an archive without pages: the printer is still asked.
  w = service.Auth("POST", "/devices/star-1/printImages", "");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, reply(R"("Successfully printed")"));
  ASSERT_EQ(star->Jobs().size(), 1u);
  EXPECT_TRUE(star->Jobs()[0].Pages.empty());

  for (const auto* target : {"/devices/pax-1/resetDevice", "/devices/10.0.0.60/resetDevice",
                             "/devices/pax-1/paxClearMessage"}) {
    SCOPED_TRACE(target);
    w = service.Auth("POST", target, "ignored");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, kResultTrue);
  }
  EXPECT_EQ(pax->Recorded().resets, 2);
  EXPECT_EQ(pax->Recorded().clears, 1);
}

TEST_F(DeviceRoutesTest, EmptyObjectShowsAnEmptyMessage) {
  const auto w = service.Auth("POST", "/devices/pax-1/paxShowMessage", "{}");
  EXPECT_EQ(w.body, kResultTrue);
  const auto shown = pax->Recorded().shown;
  ASSERT_EQ(shown.size(), 1u);
  const auto& m = shown[0];
  for (const auto* text : {&m.Line1, &m.Line2, &m.Title, &m.TaxLine, &m.TotalLine, &m.ImageName,
                           &m.ImageDescription, &m.LineItemAction, &m.ItemIndex}) {
    EXPECT_EQ(*text, "");
  }
  EXPECT_FALSE(m.TopDown);
}

TEST(DeviceRecordsTest, RequestsReachTheTerminalAndResponsesComeBack) {
  TerminalScript script;
  devices::ReadCardDataResponse card;
  card.Command = "T01";
  card.ResponseMessage = "<ok>";
  card.PAN = "4111";
  script.card = card;
  devices::PaymentTransactionResponse payment;
  payment.Status = "ok";
  payment.Amount = 12.5;
  script.payment = payment;
  const auto pax = paxTerminal(script);
  TestService service(FakeFinder::Returning({{pax}, std::nullopt}));

  auto w = service.Auth("POST", "/devices/pax-1/readCardData",
                        R"({"transactionType":"sale","Timeout":3000,"EDCType":"gift"} trailing)");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            reply(R"({"command":"T01","responseCode":"","responseMessage":"\u003cok\u003e",)"
                  R"("entryMode":"","track1":"","track2":"","track3":"","PAN":"4111",)"
                  R"("KSN":"","additionalInfo":""})"));
  w = service.Auth("POST", "/devices/pax-1/startPaymentTransaction",
                   R"({"type":"return","amount":-12.5,"captureSignature":true})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, reply(devices::MarshalJSON(payment)));
  EXPECT_TRUE(w.body.starts_with(R"({"data":{"status":"ok","amount":12.5,)"));
  w = service.Auth("POST", "/devices/pax-1/paxShowMessage", R"({"title":"Total","topDown":true})");
  EXPECT_EQ(w.body, kResultTrue);

  const auto calls = pax->Recorded();
  ASSERT_EQ(calls.card_reads.size(), 1u);
  EXPECT_EQ(calls.card_reads[0].TransactionType, "sale");
  EXPECT_EQ(calls.card_reads[0].Timeout, 3000);
  EXPECT_EQ(calls.card_reads[0].EDCType, "gift");
  ASSERT_EQ(calls.payments.size(), 1u);
  EXPECT_EQ(calls.payments[0].Type, "return");
  EXPECT_EQ(calls.payments[0].Amount, -12.5);
  EXPECT_TRUE(calls.payments[0].CaptureSignature);
  ASSERT_EQ(calls.shown.size(), 1u);
  EXPECT_EQ(calls.shown[0].Title, "Total");
  EXPECT_TRUE(calls.shown[0].TopDown);
}

TEST(DeviceErrorsTest, DeviceErrorsPassUnchanged) {
  TerminalScript script;
  script.payment = util::Error("declined <by host>");
  script.card = util::Error("card read failed");
  script.reset = util::Error("reset failed");
  script.show = util::Error("show failed & more");
  script.clear = util::Error("clear failed");
  const auto pax = paxTerminal(script);
  const auto drawer = std::make_shared<FakeDrawer>(Record("drawer-1", "Drawer"),
                                                   util::Error("dial tcp: connection refused"));
  const auto printer = std::make_shared<FakePrinter>(Record("printer-1", "Queue"),
                                                     util::Error("lpr: printer is offline"));
  TestService service(FakeFinder::Returning({{pax, drawer, printer}, std::nullopt}));

  const struct {
    std::string target, body, want;
  } kCases[] = {
      {"/devices/pax-1/startPaymentTransaction", "{}", "declined \\u003cby host\\u003e"},
      {"/devices/pax-1/readCardData", "{}", "card read failed"},
      {"/devices/pax-1/resetDevice", "", "reset failed"},
      {"/devices/pax-1/paxShowMessage", "{}", "show failed \\u0026 more"},
      {"/devices/pax-1/paxClearMessage", "", "clear failed"},
      {"/devices/drawer-1/kickCashDrawer", "", "dial tcp: connection refused"},
      {"/devices/printer-1/printImages", "", "lpr: printer is offline"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    const auto w = service.Auth("POST", c.target, c.body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, reply("\"" + c.want + "\""));
  }
}

TEST(DevicesIndexTest, ListsDevicesInRegistryOrder) {
  const auto star = starPrinter();
  const auto epson = epsonPrinter();
  TestService service(FakeFinder::Returning({{epson, star}, std::nullopt}));
  const auto w = service.Auth("GET", "/devices");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, reply("[" + epson->MarshalJSON() + "," + star->MarshalJSON() + "]"));

  TestService empty(FakeFinder::Returning({}));
  EXPECT_EQ(empty.Auth("GET", "/devices").body, reply("[]"));
}

TEST(DevicesIndexTest, RefreshOnlyForTheFirstValueExactlyTrue) {
  const struct {
    std::string query;
    bool refreshes;
  } kCases[] = {
      {"refresh=true", true},
      {"refresh=%74rue", true},
      {"x=1&refresh=true", true},
      {"refresh=true&refresh=false", true},
      {"refresh=%zz&refresh=true", true},
      {"refresh=false&refresh=true", false},
      {"refresh=True", false},
      {"refresh=1", false},
      {"refresh", false},
      {"refresh=", false},
      {"refresh=true;x=1", false},
      {"refresh=+true", false},
      {"Refresh=true", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    const auto finder = FakeFinder::Returning({});
    TestService service(finder);
    service.registry->InitialRefresh();
    const auto w = service.Auth("GET", "/devices?" + c.query);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(finder->Calls(), c.refreshes ? 2 : 1);
  }
}

TEST(DevicesIndexTest, FailedRefreshIsReportedUntilOneSucceeds) {
  std::atomic<bool> failing{false};
  const auto star = starPrinter();
  const auto finder = std::make_shared<FakeFinder>([&]() -> devices::FindResult {
    if (failing) return {{}, util::Error("network scan failed: <no interfaces>")};
    return {{star}, std::nullopt};
  });
  TestService service(finder);
  EXPECT_EQ(service.Auth("POST", "/devices/star-1/kickCashDrawer").status, 200);

  failing = true;
  const std::string failed = reply(R"("network scan failed: \u003cno interfaces\u003e")");
  auto w = service.Auth("GET", "/devices?refresh=true");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, failed);
  EXPECT_EQ(service.Auth("GET", "/devices").body, failed);
  w = service.Auth("POST", "/devices/star-1/kickCashDrawer");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, failed);
  EXPECT_EQ(star->Kicks(), 1);

  failing = false;
  w = service.Auth("GET", "/devices?refresh=true");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, reply("[" + star->MarshalJSON() + "]"));
  EXPECT_EQ(service.Auth("POST", "/devices/star-1/kickCashDrawer").status, 200);
  EXPECT_EQ(star->Kicks(), 2);
}

// A refresh in progress holds its own request, not the readers: the list of the moment answers.
TEST(DevicesIndexTest, ReadersDoNotWaitForARunningRefresh) {
  const auto star = starPrinter();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  const auto finder = std::make_shared<FakeFinder>([&]() -> devices::FindResult {
    if (calls++ == 1) {
      entered.set_value();
      released.wait();
    }
    return {{star}, std::nullopt};
  });
  TestService service(finder);
  service.registry->InitialRefresh();

  auto refreshing =
      std::async(std::launch::async, [&] { return service.Auth("GET", "/devices?refresh=true"); });
  if (entered.get_future().wait_for(kWait) != std::future_status::ready) {
    release.set_value();
    FAIL() << "the refresh never reached the finder";
  }
  auto reading = std::async(std::launch::async, [&] {
    return std::make_pair(service.Auth("GET", "/devices"),
                          service.Auth("POST", "/devices/star-1/kickCashDrawer"));
  });
  const bool answered = reading.wait_for(kWait) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered);
  const auto [list, kick] = reading.get();
  EXPECT_EQ(list.body, reply("[" + star->MarshalJSON() + "]"));
  EXPECT_EQ(kick.status, 200);
  ASSERT_EQ(refreshing.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(refreshing.get().status, 200);
}

}  // namespace
}  // namespace qv::api
