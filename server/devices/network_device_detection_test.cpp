/*
 * Checks the rule order and name building of detection against hand-made probes, then the LAN
 * constructors on their own, then detectNetworkDevice end to end with stubbed tools. PAXCheck
 * records each terminal-port question so a case can prove whether the PAX rule ran at all, and
 * Facts fills a probe with a fixed address and id plus the banner, body and header under test. The
 * table shows which inputs each rule accepts: case-sensitive vendor words, the model pattern's
 * single space after the colon, and that only the first Server header value is read, whatever its
 * capitalisation.
 */
#include "server/devices/network_device_detection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/devices/commands.h"
#include "server/devices/lan_devices.h"
#include "server/devices/network_device_cache.h"
#include "server/devices/printers_epson.h"

namespace qv::devices {
namespace {

// Detection tools whose only network use is the terminal-port check, answered as told.
struct PAXCheck {
  // The answer given for every address; the check does not look at which address was asked.
  bool listening = false;
  // Each address passed in, in call order; a case expects one entry when the PAX rule was reached
  // and none when an earlier rule won.
  std::vector<std::string> asked;
  networkTools Tools() {
    networkTools tools;
    // Captures `this`, so the returned tools must not outlive the PAXCheck that made them; each
    // loop pass builds both anew.
    tools.isTerminalListeningAtIP = [this](std::string_view ip) {
      asked.emplace_back(ip);
      return listening;
    };
    return tools;
  }
};

// The address and id are fixed so every case can check them on the built device; the id is a
// MAC-style string that differs from the address.
networkDeviceProbe Facts(std::string banner, std::string body, std::optional<httpHeader> header) {
  networkDeviceProbe p;
  p.ip = *ipscan::IPv4::Parse("192.168.1.10");
  p.id = "00:1b:63:84:45:e6";
  p.telnetHeader = std::move(banner);
  p.httpResponseBody = std::move(body);
  p.httpResponseHeader = std::move(header);
  return p;
}

TEST(DetectionRulesTest, FirstMatchingRuleBuildsTheDevice) {
  // Eight zero bytes pad banners as raw telnet reads can, showing the Latin-1 searches still find
  // the vendor next to them.
  const std::string zeros(8, '\0');
  const struct {
    const char* name;
    std::string banner;
    std::string body;
    std::optional<httpHeader> header;
    bool pax_port_open;
    const char* want_tag;  // empty: no device
    const char* want_name;
    // True exactly when no Star or Zebra match comes first; Epson and no-device cases still pay
    // for the port check.
    bool want_pax_asked;
  } kCases[] = {
      {"Star with model line",
       "Star Micronics\r\nDevice Model: TSP143\r\n",
       "",
       {},
       false,
       "*devices.StarMicronicsPrinter",
       "Star Micronics TSP143 (192.168.1.10)",
       false},
      {"Star without model line",
       "\xff\xfd\x18Star Micronics" + zeros,
       "",
       {},
       false,
       "*devices.StarMicronicsPrinter",
       "Star Micronics  (192.168.1.10)",
       false},
      {"no space after the colon gives no model",
       "Star Micronics Device Model:TSP143",
       "",
       {},
       false,
       "*devices.StarMicronicsPrinter",
       "Star Micronics  (192.168.1.10)",
       false},
      {"spaces before the colon allowed",
       "Star Micronics Device Model \t : TSP654II-x",
       "",
       {},
       false,
       "*devices.StarMicronicsPrinter",
       "Star Micronics TSP654II (192.168.1.10)",
       false},
      {"lower-case words give no model",
       "Star Micronics device model: TSP143",
       "",
       {},
       false,
       "*devices.StarMicronicsPrinter",
       "Star Micronics  (192.168.1.10)",
       false},
      {"first model line wins",
       "Star Micronics Device Model: A1 Device Model: B2",
       "",
       {},
       false,
       "*devices.StarMicronicsPrinter",
       "Star Micronics A1 (192.168.1.10)",
       false},
      {"Star before Zebra",
       "Star Micronics",
       "Zebra",
       {},
       true,
       "*devices.StarMicronicsPrinter",
       "Star Micronics  (192.168.1.10)",
       false},
      {"Zebra page beats an open terminal port",
       "",
       "<h1>Zebra ZT410</h1>",
       {},
       true,
       "*devices.ZebraPrinter",
       "Zebra Printer (192.168.1.10)",
       false},
      {"Zebra banner without the web page",
       "ZebraNet" + zeros,
       "",
       {},
       false,
       "*devices.ZebraPrinter",
       "Zebra Printer (192.168.1.10)",
       false},
      {"open terminal port beats an Epson page",
       "",
       "Epson",
       {},
       true,
       "*devices.PAXPaymentTerminal",
       "PAX Payment Terminal (192.168.1.10)",
       true},
      {"Epson in the page",
       "",
       "EpsonNet Config",
       {},
       false,
       "*devices.EpsonPrinter",
       "Epson Printer (192.168.1.10)",
       true},
      {"Epson in a server field of any case", "", "<html></html>",
       httpHeader{{"server", "Epson_HTTP/1.0"}}, false, "*devices.EpsonPrinter",
       "Epson Printer (192.168.1.10)", true},
      {"only the first server value counts", "", "",
       httpHeader{{"Server", "lighttpd"}, {"SERVER", "Epson"}, {"server", "Epson"}}, false, "", "",
       true},
      {"the first server value counts though later ones differ", "", "",
       httpHeader{{"Server", "EpsonNet"}, {"SERVER", "lighttpd"}, {"server", "nginx"}}, false,
       "*devices.EpsonPrinter", "Epson Printer (192.168.1.10)", true},
      {"capitals only do not match", "STAR MICRONICS", "EPSON ZEBRA",
       httpHeader{{"Server", "EPSON"}}, false, "", "", true},
      {"nothing answers", "", "", {}, false, "", "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PAXCheck pax{c.pax_port_open, {}};
    const DevicePtr device = detectFromProbe(Facts(c.banner, c.body, c.header), pax.Tools());
    // Counting questions proves the rule order: "Zebra page beats an open terminal port" expects
    // none even though the port would answer.
    EXPECT_EQ(pax.asked.size(), c.want_pax_asked ? 1u : 0u);
    if (c.want_pax_asked && !pax.asked.empty()) {
      EXPECT_EQ(pax.asked[0], "192.168.1.10");
    }
    // An empty tag marks cases where every rule, Epson included, returned nothing.
    if (std::string_view(c.want_tag).empty()) {
      EXPECT_EQ(device, nullptr);
      continue;
    }
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(deviceTypeTag(*device), c.want_tag);
    EXPECT_EQ(device->Name(), c.want_name);
    // The id comes from the probe, not from the address, for every device kind.
    EXPECT_EQ(device->ID(), "00:1b:63:84:45:e6");
    EXPECT_EQ(device->IP(), "192.168.1.10");
  }
}

// With the id equal to the address, each constructor keeps both and points at its vendor's shared
// command list.
TEST(LANConstructorsTest, RecordsAndConnections) {
  networkDeviceProbe probe;
  probe.ip = *ipscan::IPv4::Parse("192.168.1.60");
  probe.id = "192.168.1.60";

  const DevicePtr pax = newNetworkPAXPaymentTerminal(probe);
  EXPECT_EQ(pax->ID(), "192.168.1.60");
  EXPECT_EQ(pax->Name(), "PAX Payment Terminal (192.168.1.60)");
  EXPECT_EQ(pax->Vendor(), "pax");
  // Compares addresses: the device must hold the very command list the accessor returns.
  EXPECT_EQ(&pax->Commands(), paxDeviceCommands().get());
  ASSERT_NE(As<PAXPaymentTerminal>(*pax), nullptr);
  // The terminal URL joins the address with port 10009 over plain HTTP.
  EXPECT_EQ(As<PAXPaymentTerminal>(*pax)->paxTerminal().URL, "http://192.168.1.60:10009");

  const DevicePtr star = newStarMicroLANPrinter(probe, "TSP143");
  EXPECT_EQ(star->Vendor(), "starmicronics");
  EXPECT_EQ(&star->Commands(), starMicronicsDeviceCommands().get());
  ASSERT_NE(As<StarMicronicsPrinter>(*star), nullptr);
  EXPECT_EQ(As<StarMicronicsPrinter>(*star)->printerConn().ip, "192.168.1.60");

  const DevicePtr zebra = newZebraLANPrinter(probe);
  EXPECT_EQ(zebra->Vendor(), "zebra");
  EXPECT_EQ(&zebra->Commands(), zebraPrinterCommands().get());
  ASSERT_NE(As<ZebraPrinter>(*zebra), nullptr);
  EXPECT_EQ(As<ZebraPrinter>(*zebra)->printerConn().ip, "192.168.1.60");

  // For Epson only the vendor, commands and type are checked; its connection is not inspected
  // here.
  const DevicePtr epson = newEpsonLANPrinter(probe);
  EXPECT_EQ(epson->Vendor(), "epson");
  EXPECT_EQ(&epson->Commands(), epsonDeviceCommands().get());
  EXPECT_NE(As<EpsonPrinter>(*epson), nullptr);
}

// Stubs every tool run uses, so no network is touched: no MAC, no HTTP reply and a closed print
// port leave only the PAX rule able to match.
TEST(DetectNetworkDeviceTest, ProbesThenAsksTheRules) {
  std::vector<std::string> asked;
  networkTools tools;
  tools.lookupMACAddress = [](std::string_view) { return std::string(); };
  tools.httpGet = [](const std::string&) { return std::optional<httpProbeReply>(); };
  tools.canConnect = [](std::string_view, std::uint16_t, std::chrono::milliseconds) {
    // A closed print port makes run skip the telnet probe, so readTelnetData, sleep and randomIntn
    // need no stub.
    return false;
  };
  tools.isTerminalListeningAtIP = [&](std::string_view ip) {
    asked.emplace_back(ip);
    return ip == "192.168.1.60";
  };

  const DevicePtr terminal = detectNetworkDevice(*ipscan::IPv4::Parse("192.168.1.60"), tools);
  ASSERT_NE(terminal, nullptr);
  EXPECT_EQ(terminal->ID(), "192.168.1.60");
  EXPECT_EQ(terminal->Name(), "PAX Payment Terminal (192.168.1.60)");

  EXPECT_EQ(detectNetworkDevice(*ipscan::IPv4::Parse("192.168.1.61"), tools), nullptr);
  // Each call reaches the PAX rule exactly once, in call order; the second address is refused, so
  // detection returns no device.
  EXPECT_EQ(asked, (std::vector<std::string>{"192.168.1.60", "192.168.1.61"}));
}

}  // namespace
}  // namespace qv::devices
