/*
 * Tests the behaviour shared by all devices: the JSON form each device kind gives, which
 * capability interfaces a kind exposes through As, the text form, sorting by name and the
 * not-supported error. Devices are built from Record values and command lists, some as fakes from
 * the testing package. Each test compares a device's output with a literal expected value.
 */
#include "server/devices/device.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/devices/capabilities.h"
#include "server/devices/commands.h"
#include "server/devices/lan_devices.h"
#include "server/devices/testing/fake_devices.h"

namespace qv::devices {
namespace {

using testing::Record;

TEST(DeviceTest, JSONFormOfEachKind) {
  const auto star = std::make_shared<StarMicronicsPrinter>(
      Record("00:11:62:0a:0b:0c", "Star Micronics TSP143 (192.168.1.20)", kVendorStarMicronics,
             "192.168.1.20", starMicronicsDeviceCommands()),
      starmicronics::Printer{"192.168.1.20"});
  const auto pax = std::make_shared<PAXPaymentTerminal>(
      Record("192.168.1.60", "PAX Payment Terminal (192.168.1.60)", kVendorPAX, "192.168.1.60",
             paxDeviceCommands()),
      pax::Terminal{"http://192.168.1.60:10009"});
  const auto zebra =
      std::make_shared<ZebraPrinter>(Record("00:07:4d:01:02:03", "Zebra Printer (10.0.0.7)",
                                            kVendorZebra, "10.0.0.7", zebraPrinterCommands()),
                                     zebra::Printer{"10.0.0.7"});
  const auto epson = std::make_shared<EpsonPrinter>(Record(
      "10.0.0.9", "Epson Printer (10.0.0.9)", kVendorEpson, "10.0.0.9", epsonDeviceCommands()));
  const auto queue = std::make_shared<testing::FakePrinter>(Record(
      "Front_Desk", "Front <Desk> & Co", "", "",
      std::make_shared<const CommandList>(
          CommandList{{"printImages", {{"receipts", true}, {"labels", true}, {"dpi", 183.2}}}})));
  // A Record with only an id and a name has no vendor, ip or command list. Its JSON still carries
  // "commands":[] rather than dropping the member.
  const auto bare = std::make_shared<EpsonPrinter>(Record("x", "No commands"));

  const struct {
    std::string_view name;
    DevicePtr device;
    std::string_view want;
  } kCases[] = {
      {"star", star,
       R"j({"id":"00:11:62:0a:0b:0c","name":"Star Micronics TSP143 (192.168.1.20)",)j"
       R"j("vendor":"starmicronics","ip":"192.168.1.20","commands":[{"name":"printImages",)j"
       R"j("props":{"dpi":160,"receipts":true}},{"name":"kickCashDrawer"}]})j"},
      {"pax", pax,
       R"j({"id":"192.168.1.60","name":"PAX Payment Terminal (192.168.1.60)","vendor":"pax",)j"
       R"j("ip":"192.168.1.60","commands":[{"name":"startPaymentTransaction"},)j"
       R"j({"name":"resetDevice"},{"name":"readCardData"}]})j"},
      {"zebra", zebra,
       R"j({"id":"00:07:4d:01:02:03","name":"Zebra Printer (10.0.0.7)","vendor":"zebra",)j"
       R"j("ip":"10.0.0.7","commands":[{"name":"printImages","props":{"dpi":203,"labels":true}}]})j"},
      {"epson", epson,
       R"j({"id":"10.0.0.9","name":"Epson Printer (10.0.0.9)","vendor":"epson","ip":"10.0.0.9",)j"
       R"j("commands":[{"name":"printImages","props":{"dpi":160,"receipts":true}},)j"
       R"j({"name":"kickCashDrawer"}]})j"},
      {"print queue", queue,
       R"j({"id":"Front_Desk","name":"Front \u003cDesk\u003e \u0026 Co","commands":[)j"
       R"j({"name":"printImages","props":{"dpi":183.2,"labels":true,"receipts":true}}]})j"},
      {"no commands", bare, R"j({"id":"x","name":"No commands","commands":[]})j"},
  };
  // SCOPED_TRACE adds the case name to any failure message, so a mismatch shows which device kind
  // produced it.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.device->MarshalJSON(), c.want);
  }
}

// The Epson record advertises printImages and kickCashDrawer, yet As finds neither Printer nor
// CashDrawerKicker on it. Capabilities come from the class, not from the command list. FakeDrawer
// offers printing and the drawer but not terminal reset.
TEST(DeviceTest, CapabilitiesAreIndependentOfAdvertisedCommands) {
  const EpsonPrinter epson(
      Record("e", "Epson Printer (10.0.0.9)", kVendorEpson, "10.0.0.9", epsonDeviceCommands()));
  EXPECT_EQ(As<Printer>(epson), nullptr);
  EXPECT_EQ(As<CashDrawerKicker>(epson), nullptr);
  const testing::FakeDrawer drawer(Record("s", "Star"));
  EXPECT_NE(As<Printer>(drawer), nullptr);
  EXPECT_NE(As<CashDrawerKicker>(drawer), nullptr);
  EXPECT_EQ(As<TerminalResetter>(drawer), nullptr);
}

TEST(DeviceTest, TextForm) {
  // The text form is "Device(<id>: <name>)". Vendor, ip and commands play no part in it.
  EXPECT_EQ(EpsonPrinter(Record("00:11:22:33:44:55", "Epson Printer (10.0.0.9)")).String(),
            "Device(00:11:22:33:44:55: Epson Printer (10.0.0.9))");
}

// The expected order is plain byte order. The empty name comes first, upper-case ASCII sorts
// before lower-case, and the multi-byte "É" comes after all ASCII. No case folding or locale
// collation is applied.
TEST(DeviceTest, SortByNameComparesBytes) {
  DeviceList list;
  for (const char* name : {"printer", "a", "Printer", "Z", "Éclair", ""}) {
    list.push_back(std::make_shared<EpsonPrinter>(Record(name, name)));
  }
  SortByName(list);
  std::vector<std::string> names;
  for (const auto& d : list) names.push_back(d->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"", "Printer", "Z", "a", "printer", "Éclair"}));
}

TEST(DeviceTest, CommandNotSupported) {
  // Both the text and the kind are fixed, so callers can test for kNotSupported without matching
  // the message.
  EXPECT_EQ(CommandNotSupported().text(), "command not supported");
  EXPECT_EQ(CommandNotSupported().kind(), ErrorKind::kNotSupported);
}

}  // namespace
}  // namespace qv::devices
