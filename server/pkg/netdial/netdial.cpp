/*
 * Opens a TCP connection to an IPv4 address given as text, with a limit on how long the connect
 * may take, and returns it as an owning Conn. The socket is created non-blocking so the connect
 * can be waited on with poll until a fixed deadline, and it is switched back to blocking once
 * connected. Every error reads "dial tcp <ip>:<port>: …" with lowercased errno text. CanConnect
 * keeps only whether the dial worked.
 */
#include "server/pkg/netdial/netdial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "server/pkg/util/try_close.h"

namespace qv::netdial {

Conn::~Conn() { Close(); }

// The self-move check stops Close from shutting the descriptor this object is about to keep.
Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Conn::Close() { util::TryClose(fd_); }

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Lowercasing turns "Connection refused" into "connection refused".
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

util::Result<Conn> DialTCP(std::string_view ip, std::uint16_t port,
                           std::chrono::milliseconds limit) {
  const std::string host(ip);
  const std::string prefix = "dial tcp " + host + ":" + std::to_string(port) + ": ";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Only dotted IPv4 text passes here; host names and IPv6 are rejected before a socket is made.
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return util::Error(prefix + "invalid address");
  }
  Conn conn(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (conn.fd() < 0) return util::Error(prefix + "socket: " + ErrnoText(errno));

  if (::connect(conn.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return util::Error(prefix + "connect: " + ErrnoText(errno));
    // The deadline is fixed once, so a poll restarted after EINTR waits only for the time that is
    // left.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // A zero or negative limit reports a timeout without polling.
      if (left.count() <= 0) return util::Error(prefix + "i/o timeout");
      pollfd pfd{conn.fd(), POLLOUT, 0};
      const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::Error(prefix + "connect: " + ErrnoText(errno));
      }
      if (n == 0) return util::Error(prefix + "i/o timeout");
      int err = 0;
      socklen_t len = sizeof err;
      // Being writable only means the connect has finished; SO_ERROR holds whether it worked, for
      // example ECONNREFUSED.
      if (::getsockopt(conn.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) return util::Error(prefix + "connect: " + ErrnoText(err));
      break;
    }
  }
  // Non-blocking mode only served the connect limit; callers get an ordinary socket and set
  // their own read deadlines.
  const int flags = ::fcntl(conn.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(conn.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return conn;
}

bool CanConnect(std::string_view ip, std::uint16_t port, std::chrono::milliseconds limit) {
  // The Conn inside the Result is destroyed, closing the test connection at once.
  return DialTCP(ip, port, limit).has_value();
}

}  // namespace qv::netdial
