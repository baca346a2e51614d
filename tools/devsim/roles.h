// What each simulated device kind answers, and on which port: the facts the discovery probes
// look for (a web page, a Server header, a telnet banner, an open print port, the terminal port).
// Adding a kind means adding one entry here; the socket work lives in sim.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::devsim {

enum class ServiceKind {
  kHttp,    // reads one request head, answers with a fixed reply, closes
  kBanner,  // sends a fixed text at once, then closes its side
  kRecord,  // a raw print port: keeps every byte a client sends
};

struct Service {
  std::uint16_t port = 0;
  ServiceKind kind = ServiceKind::kHttp;
  std::string status;  // kHttp: status line after the version, e.g. "200 OK"
  std::vector<std::pair<std::string, std::string>> headers;  // kHttp: extra header fields
  std::string body;                                          // kHttp: reply body
  std::string banner;                                        // kBanner: the bytes sent
};

struct Role {
  std::string name;
  std::vector<Service> services;
};

struct RoleOptions {
  std::string model = "TSP143";  // the Star printer's model in its banner; may be empty
};

// The role of that name, or nothing for an unknown name.
std::optional<Role> MakeRole(std::string_view name, const RoleOptions& options);

// Every role name, for the usage text.
std::vector<std::string_view> RoleNames();

}  // namespace qv::devsim
