// For tests of HTTP clients: a loopback server whose answers a test scripts byte for byte.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/pkg/netdial/netdial.h"

namespace qv::httpget::testing {

inline void SendAll(int fd, const std::string& data) {
  ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}

// Hands each connection and its request text to `serve`, then closes the sending side and waits
// for the client to hang up. Requests are kept for inspection.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd, const std::string& request)>;
  explicit ScriptedServer(Script serve) : serve_(std::move(serve)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.fd(), 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);  // wakes the accept
    thread_.join();
  }
  std::uint16_t Port() const { return port_; }
  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (int served = 0; served < 64; ++served) {
      netdial::Conn conn(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.fd() < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      serve_(conn.fd(), request);
      ::shutdown(conn.fd(), SHUT_WR);
      while (::recv(conn.fd(), buf, sizeof buf, 0) > 0) {
      }
    }
  }

  Script serve_;
  netdial::Conn listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

// The same answer to every request.
inline ScriptedServer::Script Answer(std::string reply) {
  return [reply = std::move(reply)](int fd, const std::string&) { SendAll(fd, reply); };
}

// The answer `respond` gives for each request's text.
inline ScriptedServer::Script Respond(std::function<std::string(const std::string&)> respond) {
  return [respond = std::move(respond)](int fd, const std::string& request) {
    SendAll(fd, respond(request));
  };
}

}  // namespace qv::httpget::testing
