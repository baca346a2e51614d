// The facts gathered about one address of the local network: its MAC address from the ARP
// snapshot, what its web server answers, whether the raw print port accepts connections and what
// its telnet banner says. Detection decides the device kind from these facts. A probe never
// fails: whatever does not answer leaves its facts empty.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "server/pkg/ipscan/ipscan.h"
#include "server/pkg/util/result.h"

namespace qv::devices {

// Orders HTTP field names without regard to ASCII case.
struct caseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

// HTTP response header fields: name to its values in the order received.
using httpHeader = std::multimap<std::string, std::string, caseInsensitiveLess>;

// The final response of the probe's GET: the first read of its body and its fields.
struct httpProbeReply {
  std::string body;
  httpHeader header;
};

// Everything through which probing and detection reach the network, the clock or chance. The
// defaults are the real ones; tests replace single members.
struct networkTools {
  std::function<std::string(std::string_view ip)> lookupMACAddress;
  // GET with the probe's limits; nothing when the request or the first body read fails.
  std::function<std::optional<httpProbeReply>(const std::string& url)> httpGet;
  std::function<bool(std::string_view ip, std::uint16_t port, std::chrono::milliseconds limit)>
      canConnect;
  std::function<util::Result<std::string>(std::string_view ip, std::size_t size)> readTelnetData;
  std::function<bool(std::string_view ip)> isTerminalListeningAtIP;
  std::function<void(std::chrono::milliseconds)> sleep;
  // A whole number drawn uniformly from [0, n).
  std::function<int(int n)> randomIntn;
};

const networkTools& defaultNetworkTools();

inline constexpr std::uint16_t kRawPrintPort = 9100;
inline constexpr std::chrono::milliseconds kRawPrintConnectLimit{500};
inline constexpr std::size_t kHTTPBodyReadSize = 10240;
inline constexpr std::chrono::milliseconds kHTTPProbeLimit{5000};
inline constexpr int kHTTPProbeRedirects = 10;
inline constexpr std::size_t kTelnetBannerSize = 1024;

struct networkDeviceProbe {
  std::string id{};
  ipscan::IPv4 ip{};
  std::string macAddress{};
  bool isRawPrintServer = false;
  bool isTelnetServer = false;
  bool isHTTPServer = false;
  std::string telnetHeader{};
  std::string httpResponseBody{};
  std::optional<httpHeader> httpResponseHeader{};

  // "networkDeviceProbe {ip: 192.168.1.20}"
  std::string String() const;

  // The steps one after another: MAC, id, HTTP, raw print, and telnet only when the print port
  // is open.
  void run(const networkTools& tools = defaultNetworkTools());
  void runMACAddressProbe(const networkTools& tools);
  // The MAC address when known, else the dotted address.
  std::string generateID() const;
  void runHTTPServerProbe(const networkTools& tools);
  void runRawPrintServerProbe(const networkTools& tools);
  void runTelnetServerProbe(const networkTools& tools);
};

// Runs `operation` up to five times while it fails with a refused connection (error text
// containing "connection refused"), waiting 1000 ms plus a uniform 0..1499 ms after each refusal,
// the fifth included. Any other outcome ends it at once.
void retryWithRandomInterval(const std::function<util::Status()>& operation,
                             const std::function<void(std::chrono::milliseconds)>& sleep,
                             const std::function<int(int n)>& randomIntn);

// The real GET of the probe: 5 s in all, at most 10 redirects followed, no headers of our own
// beyond Host, any status; one read of at most 10240 bytes of the final response's body.
std::optional<httpProbeReply> httpProbeGet(const std::string& url);

}  // namespace qv::devices
