#include "server/pkg/telnet/telnet.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "server/pkg/netdial/netdial.h"

namespace qv::telnet {

util::Result<std::string> ReadTelnetData(std::string_view ip, std::size_t size) {
  return ReadTelnetDataAt(ip, kPort, size, Limits{});
}

util::Result<std::string> ReadTelnetDataAt(std::string_view ip, std::uint16_t port,
                                           std::size_t size, const Limits& limits) {
  using Clock = std::chrono::steady_clock;
  auto conn = netdial::DialTCP(ip, port, limits.connect);
  if (!conn) return conn.error();

  // One thread does the waiting and the reading, so when this returns nothing is left running
  // and the socket is closed by `conn` going out of scope.
  std::string buffer(size, '\0');
  const auto overall_end = Clock::now() + limits.overall;
  for (;;) {
    const auto now = Clock::now();
    if (now >= overall_end) return buffer;
    const auto wait = std::min<Clock::duration>(limits.idle, overall_end - now);
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    pollfd pfd{conn->fd(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(wait_ms));
    if (ready == 0) return buffer;  // silence, or the overall limit: the banner is complete
    if (ready < 0) {
      if (errno == EINTR) continue;
      return util::Error("read tcp " + std::string(ip) + ":" + std::to_string(port) + ": " +
                         netdial::ErrnoText(errno));
    }
    const ssize_t n = ::read(conn->fd(), buffer.data(), buffer.size());
    if (n == 0) return buffer;  // end of stream
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return util::Error("read tcp " + std::string(ip) + ":" + std::to_string(port) + ": " +
                         netdial::ErrnoText(errno));
    }
  }
}

}  // namespace qv::telnet
