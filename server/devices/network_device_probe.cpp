/*
 * Gathers facts about one IPv4 host through an injectable networkTools table and supplies the real
 * table. run fills the probe in a fixed order: a MAC lookup, an id from the MAC or else the
 * address, an HTTP GET of the root page, a connect test on the raw print port and, only when that
 * port accepts, a telnet banner read that is retried on refusal. Tests swap any tool, including
 * sleep and the random source, to run without network or waiting.
 */
#include "server/devices/network_device_probe.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <thread>

#include "server/pkg/httpget/httpget.h"
#include "server/pkg/macaddr/macaddr.h"
#include "server/pkg/netdial/netdial.h"
#include "server/pkg/pax/listen.h"
#include "server/pkg/telnet/telnet.h"

namespace qv::devices {
namespace {

using namespace std::chrono_literals;

// Up to five banner reads; each wait lies between 1000 and 2499 ms, since randomIntn(1500) returns
// 0 to 1499.
constexpr int kRetryAttempts = 5;
constexpr std::chrono::milliseconds kRetryBaseWait = 1000ms;
constexpr int kRetryJitterMillis = 1500;

// Goes through unsigned char because tolower on a negative char, as high Latin-1 bytes become, is
// undefined.
char foldAscii(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// One generator per thread, seeded once, so concurrent probes share no state; n must be at least 1
// for the range 0 to n-1 to be non-empty.
int defaultRandomIntn(int n) {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, n - 1)(generator);
}

}  // namespace

// Orders strings ignoring ASCII case, so "Server" and "SERVER" compare equal under this ordering.
bool caseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return foldAscii(x) < foldAscii(y); });
}

std::optional<httpProbeReply> httpProbeGet(const std::string& url) {
  auto reply = httpget::Get(url, {.overall = kHTTPProbeLimit,
                                  .maxRedirects = kHTTPProbeRedirects,
                                  .bodyReadSize = kHTTPBodyReadSize});
  // A failed fetch leaves the probe's HTTP fields untouched and isHTTPServer false.
  if (!reply) return std::nullopt;
  httpget::Reply got = std::move(reply).value();
  httpProbeReply probed{.body = std::move(got.body), .header = {}};
  // Fields are added in reply order; the detection tests expect the first Server field, under any
  // case, to be the one that counts.
  for (auto& field : got.fields) {
    probed.header.emplace(std::move(field.name), std::move(field.value));
  }
  return probed;
}

const networkTools& defaultNetworkTools() {
  static const networkTools kTools{
      .lookupMACAddress = [](std::string_view ip) { return macaddr::Lookup(ip); },
      .httpGet = httpProbeGet,
      .canConnect = netdial::CanConnect,
      .readTelnetData = telnet::ReadTelnetData,
      .isTerminalListeningAtIP = pax::IsTerminalListeningAtIP,
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .randomIntn = defaultRandomIntn,
  };
  return kTools;
}

std::string networkDeviceProbe::String() const {
  return "networkDeviceProbe {ip: " + ip.String() + "}";
}

// The id needs the MAC, so the lookup must come before generateID; the HTTP and print-port probes
// do not depend on each other.
void networkDeviceProbe::run(const networkTools& tools) {
  runMACAddressProbe(tools);
  id = generateID();
  runHTTPServerProbe(tools);
  runRawPrintServerProbe(tools);
  // Only hosts with the print port open are asked for a banner.
  if (isRawPrintServer) runTelnetServerProbe(tools);
}

void networkDeviceProbe::runMACAddressProbe(const networkTools& tools) {
  macAddress = tools.lookupMACAddress(ip.String());
}

std::string networkDeviceProbe::generateID() const {
  return macAddress.empty() ? ip.String() : macAddress;
}

void networkDeviceProbe::runHTTPServerProbe(const networkTools& tools) {
  auto reply = tools.httpGet("http://" + ip.String());
  if (!reply) return;
  isHTTPServer = true;
  httpResponseBody = std::move(reply->body);
  httpResponseHeader = std::move(reply->header);
}

void networkDeviceProbe::runRawPrintServerProbe(const networkTools& tools) {
  // Only ever sets the flag; a failed connect leaves it as it was.
  if (tools.canConnect(ip.String(), kRawPrintPort, kRawPrintConnectLimit)) isRawPrintServer = true;
}

void networkDeviceProbe::runTelnetServerProbe(const networkTools& tools) {
  retryWithRandomInterval(
      [&]() -> util::Status {
        // Nothing is written until a read succeeds, so a refused attempt leaves telnetHeader as it
        // was.
        auto banner = tools.readTelnetData(ip.String(), kTelnetBannerSize);
        if (!banner) return banner.error();
        telnetHeader = std::move(banner).value();
        isTelnetServer = true;
        return util::Ok();
      },
      tools.sleep, tools.randomIntn);
}

void retryWithRandomInterval(const std::function<util::Status()>& operation,
                             const std::function<void(std::chrono::milliseconds)>& sleep,
                             const std::function<int(int n)>& randomIntn) {
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    const util::Status status = operation();
    // Success ends the retries at once.
    if (status) return;
    // Only a refusal is tried again; a time-out or a failed read ends the probe at once.
    if (status.error().text().find("connection refused") == std::string::npos) return;
    // The last refused attempt still sleeps before the loop ends.
    sleep(kRetryBaseWait + std::chrono::milliseconds(randomIntn(kRetryJitterMillis)));
  }
}

}  // namespace qv::devices
