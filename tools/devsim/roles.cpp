#include "tools/devsim/roles.h"

namespace qv::devsim {
namespace {

constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kTelnetPort = 23;
constexpr std::uint16_t kRawPrintPort = 9100;
constexpr std::uint16_t kTerminalPort = 10009;

// Telnet servers open with option negotiation (IAC WILL ECHO, IAC WILL SUPPRESS-GO-AHEAD); the
// service never answers it, and the bytes stay in front of the text it reads.
constexpr std::string_view kTelnetNegotiation = "\xff\xfb\x01\xff\xfb\x03";

Service Http(std::uint16_t port, std::string status, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  Service s;
  s.port = port;
  s.kind = ServiceKind::kHttp;
  s.status = std::move(status);
  s.body = std::move(body);
  s.headers = std::move(headers);
  return s;
}

Service Banner(std::uint16_t port, std::string text) {
  Service s;
  s.port = port;
  s.kind = ServiceKind::kBanner;
  s.banner = std::string(kTelnetNegotiation) + std::move(text);
  return s;
}

Service RawPrintPort() {
  Service s;
  s.port = kRawPrintPort;
  s.kind = ServiceKind::kRecord;
  return s;
}

}  // namespace

std::optional<Role> MakeRole(std::string_view name, const RoleOptions& options) {
  Role role{std::string(name), {}};
  if (name == "star") {
    role.services = {
        Banner(kTelnetPort, "\r\nStar Micronics network interface board\r\nDevice Model : " +
                                options.model + "\r\nFirmware : 1.4\r\n\r\nlogin: "),
        RawPrintPort()};
  } else if (name == "zebra") {
    // The telnet port answers so that the probe's refused-connection retry stays out of the way;
    // its prompt does not name the maker, so the web page is what identifies the printer.
    role.services = {Http(kHttpPort, "200 OK",
                          "<html><head><title>Zebra Technologies</title></head>"
                          "<body><h1>Zebra label printer</h1><p>Status: READY</p></body></html>\n",
                          {{"Content-Type", "text/html"}}),
                     Banner(kTelnetPort, "\r\nPrint server\r\nPassword: "), RawPrintPort()};
  } else if (name == "epson") {
    role.services = {Http(kHttpPort, "200 OK",
                          "<html><head><title>Printer status</title></head>"
                          "<body><p>Online</p></body></html>\n",
                          {{"Server", "Epson HTTP Server/1.0"}, {"Content-Type", "text/html"}})};
  } else if (name == "pax") {
    role.services = {Http(kTerminalPort, "200 OK", "", {{"Content-Type", "text/plain"}})};
  } else if (name == "web404") {
    role.services = {Http(kHttpPort, "404 Not Found",
                          "<html><body><h1>Not Found</h1><p>Nothing here.</p></body></html>\n",
                          {{"Content-Type", "text/html"}})};
  } else if (name == "telnet-refuse") {
    // An open print port makes the service ask for a telnet banner; with nothing on port 23 every
    // attempt is refused, which is the one failure the service retries.
    role.services = {RawPrintPort()};
  } else {
    return std::nullopt;
  }
  return role;
}

std::vector<std::string_view> RoleNames() {
  return {"star", "zebra", "epson", "pax", "web404", "telnet-refuse"};
}

}  // namespace qv::devsim
