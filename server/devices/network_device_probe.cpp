#include "server/devices/network_device_probe.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <random>
#include <thread>

#include "server/pkg/macaddr/macaddr.h"
#include "server/pkg/netdial/netdial.h"
#include "server/pkg/pax/listen.h"
#include "server/pkg/telnet/telnet.h"

namespace qv::devices {
namespace {

using namespace std::chrono_literals;

constexpr int kRetryAttempts = 5;
constexpr std::chrono::milliseconds kRetryBaseWait = 1000ms;
constexpr int kRetryJitterMillis = 1500;

struct CurlDeleter {
  void operator()(CURL* p) const noexcept { curl_easy_cleanup(p); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

char foldAscii(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Transfer {
  std::string body;
  bool body_read = false;
  httpHeader header;
};

// The single body read: the first chunk the transfer delivers, cut to the buffer size. Returning
// a short count ends the transfer; the rest of the body is never wanted.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->body.assign(data, std::min(n, kHTTPBodyReadSize));
  t->body_read = true;
  return 0;
}

// Header lines of every response pass here, redirects and interim replies included; a status
// line starts the fields afresh, so what remains belongs to the final response.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->header.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t->header.emplace(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  return n;
}

int defaultRandomIntn(int n) {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, n - 1)(generator);
}

}  // namespace

bool caseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return foldAscii(x) < foldAscii(y); });
}

std::optional<httpProbeReply> curlProbeGet(const std::string& url) {
  const CurlPtr curl(curl_easy_init());
  if (!curl) return std::nullopt;
  Transfer transfer;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(kHTTPProbeLimit.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // A device's redirect may lead to another web page, never to a file or another protocol.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Up to 200 probes run on their own threads; signals must not be used for time limits.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  const CURLcode code = curl_easy_perform(h);
  // An aborted transfer after the first chunk is the one read succeeding; a transfer that ended
  // without a chunk had an empty body, which reads as its end.
  if (!transfer.body_read && code != CURLE_OK) return std::nullopt;
  return httpProbeReply{std::move(transfer.body), std::move(transfer.header)};
}

const networkTools& defaultNetworkTools() {
  static const networkTools kTools{
      .lookupMACAddress = [](std::string_view ip) { return macaddr::Lookup(ip); },
      .httpGet = curlProbeGet,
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
  if (tools.canConnect(ip.String(), kRawPrintPort, kRawPrintConnectLimit)) isRawPrintServer = true;
}

void networkDeviceProbe::runTelnetServerProbe(const networkTools& tools) {
  retryWithRandomInterval(
      [&]() -> util::Status {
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
    if (status) return;
    // Only a refusal is tried again; a time-out or a failed read ends the probe at once.
    if (status.error().text().find("connection refused") == std::string::npos) return;
    sleep(kRetryBaseWait + std::chrono::milliseconds(randomIntn(kRetryJitterMillis)));
  }
}

}  // namespace qv::devices
