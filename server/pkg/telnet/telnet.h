// Reads the banner a telnet server sends on connect. Printers announce their maker and model
// there. Nothing is ever sent: option negotiation goes unanswered and stays in the text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/pkg/util/result.h"

namespace qv::telnet {

inline constexpr std::uint16_t kPort = 23;

struct Limits {
  std::chrono::milliseconds connect{500};
  std::chrono::milliseconds idle{500};      // silence that ends the banner
  std::chrono::milliseconds overall{5000};  // the banner as it stands then is the answer
};

// Connects to port 23 of `ip` and reads into a zeroed buffer of `size` bytes. Every read writes
// from the start of the buffer, so a later, shorter block overwrites only the front of an
// earlier one. Silence, end of stream and the overall limit all end the read successfully; the
// result is always the whole buffer, zeros where nothing was written. A connect failure or a
// read failure is returned as the error (a refusal's text contains "connection refused").
util::Result<std::string> ReadTelnetData(std::string_view ip, std::size_t size);

// The same against any port and with other limits.
util::Result<std::string> ReadTelnetDataAt(std::string_view ip, std::uint16_t port,
                                           std::size_t size, const Limits& limits);

}  // namespace qv::telnet
