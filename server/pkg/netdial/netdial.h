// TCP connections with a connect time limit, for the probes that ask "does anything listen on this
// port" and for the readers that then talk to it. Blocking calls with explicit limits; the
// connection is a file descriptor owned by the returned value.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/pkg/util/result.h"

namespace qv::netdial {

// Owns one socket; closes it when destroyed.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(Conn&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  void Close();

 private:
  int fd_ = -1;
};

// Connects to ip:port (dotted IPv4) within `limit`. Error texts follow the form
// "dial tcp 10.0.0.5:23: connect: connection refused" or "dial tcp 10.0.0.5:23: i/o timeout",
// so callers can recognise a refusal by its text.
util::Result<Conn> DialTCP(std::string_view ip, std::uint16_t port,
                           std::chrono::milliseconds limit);

// True when a TCP connection to ip:port succeeds within `limit`; the connection is closed at once
// without sending anything.
bool CanConnect(std::string_view ip, std::uint16_t port, std::chrono::milliseconds limit);

// The system's text for an errno value, in lower case ("connection refused").
std::string ErrnoText(int err);

}  // namespace qv::netdial
