/*
 * Tests ReadTelnetDataAt against OneShotServer, a loopback listener whose thread accepts one
 * client and runs a script on its socket. The scripts check what the reader leaves in its buffer:
 * overwrites from the start, negotiation bytes kept raw, zeros on silence, and the stops at end of
 * stream and at the overall limit. Scripts that drain until close also show that the client sends
 * nothing and closes its socket. The last two tests check the reset and refusal errors.
 */
#include "server/pkg/telnet/telnet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "server/pkg/netdial/netdial.h"

namespace qv::telnet {
namespace {

using namespace std::chrono_literals;

// A loopback server that accepts one connection and runs `script` on it in its own thread.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(int fd)> script) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.fd(), 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this, script = std::move(script)] {
      // If accept fails, as after the destructor's shutdown, no script runs; the accepted socket
      // is closed when the script returns.
      netdial::Conn conn(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.fd() >= 0) script(conn.fd());
    });
  }
  // Wakes an accept that never got a client; closing alone does not.
  ~OneShotServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  netdial::Conn listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

void SendAll(int fd, const std::string& data) {
  // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. A
  // failed ASSERT here ends only this helper.
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Bytes the peer has received but not yet read, from the kernel's socket table; lets the server
// know its block was taken by a read before it sends the next one.
long PeerUnread(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  char want[16];
  // /proc/net/tcp writes each address as hex ip:port. The client's port as ":%04X" therefore
  // matches the end of the local column in the client's own row. The fifth column is
  // "tx_queue:rx_queue" in hex, and rx_queue is the client's unread count. Returns -1 when no row
  // matches.
  std::snprintf(want, sizeof want, ":%04X", ntohs(peer.sin_port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // Skips the header line.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues;
    in >> slot >> local >> remote >> state >> queues;
    if (local.size() >= 5 && local.substr(local.size() - 5) == want) {
      return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return -1;
}

// Polls for up to five seconds. The -1 of a missing row never counts as read.
bool WaitUntilPeerRead(int fd) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    if (PeerUnread(fd) == 0) return true;
    std::this_thread::yield();
  }
  return false;
}

// Blocks until the client closes, returning what it sent.
std::string DrainUntilClosed(int fd) {
  std::string got;
  char buf[256];
  // recv returns 0 on an orderly close and a negative value on error; either ends the loop.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  return got;
}

TEST(ReadTelnetDataTest, EachReadWritesFromTheBufferStart) {
  std::promise<std::string> client_sent;
  OneShotServer server([&](int fd) {
    SendAll(fd, std::string(100, 'A'));
    // Waiting until the client has taken the A's keeps the two blocks in separate reads; otherwise
    // a single read could return all 120 bytes.
    ASSERT_TRUE(WaitUntilPeerRead(fd));
    SendAll(fd, std::string(20, 'B'));
    client_sent.set_value(DrainUntilClosed(fd));
  });
  auto got = ReadTelnetDataAt("127.0.0.1", server.port(), 1024, Limits{});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The first read puts 100 A's at the front of the 1024-byte buffer. The second writes 20 B's
  // over the first 20, leaving 20 B, 80 A and 924 zeros.
  EXPECT_EQ(got.value(), std::string(20, 'B') + std::string(80, 'A') + std::string(924, '\0'));
  auto sent = client_sent.get_future();
  ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
  // The drain returns only after the client closes, and it got no bytes at all.
  EXPECT_EQ(sent.get(), "");
}

TEST(ReadTelnetDataTest, NegotiationIsNeverAnsweredAndStaysInTheText) {
  const std::string banner = "\xff\xfd\x18\xff\xfb\x01login: ";
  std::promise<std::string> client_sent;
  OneShotServer server([&](int fd) {
    SendAll(fd, banner);
    client_sent.set_value(DrainUntilClosed(fd));
  });
  auto got = ReadTelnetDataAt("127.0.0.1", server.port(), 32, Limits{});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The banner's bytes come back unchanged, followed by zeros up to the 32-byte buffer size.
  EXPECT_EQ(got.value(), banner + std::string(32 - banner.size(), '\0'));
  auto sent = client_sent.get_future();
  ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sent.get(), "");
}

TEST(ReadTelnetDataTest, SilentServerGivesZerosWithoutError) {
  std::promise<void> done;
  OneShotServer server([&](int fd) {
    DrainUntilClosed(fd);
    done.set_value();
  });
  auto got = ReadTelnetDataAt("127.0.0.1", server.port(), 1024, Limits{});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got.value(), std::string(1024, '\0'));
  // The drain ends only when the client closes, so done being set shows the reader closed its
  // socket.
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready) << "connection left open";
}

TEST(ReadTelnetDataTest, EndOfStreamEndsTheRead) {
  OneShotServer server([](int fd) { SendAll(fd, "Star Micronics"); });
  // An idle limit far beyond the test's patience shows that the close, not silence, ended it.
  auto got = ReadTelnetDataAt("127.0.0.1", server.port(), 16, Limits{500ms, 60s, 60s});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // 14 bytes of text, then 2 zeros to fill the 16-byte buffer.
  EXPECT_EQ(got.value(), std::string("Star Micronics\0\0", 16));
}

TEST(ReadTelnetDataTest, EndlessSenderEndsAtOverallLimitWithBufferAsItStands) {
  std::atomic<bool> stop{false};
  OneShotServer server([&](int fd) {
    // Bounded: a steady stream, never silent for long, until the client goes away.
    for (int i = 0; i < 100000 && !stop; ++i) {
      if (::send(fd, "xyz", 3, MSG_NOSIGNAL) != 3) break;
      std::this_thread::sleep_for(2ms);
    }
  });
  // Sends every 2ms keep each poll short of the 500ms idle limit, so the 300ms overall limit ends
  // the read.
  auto got = ReadTelnetDataAt("127.0.0.1", server.port(), 8, Limits{500ms, 500ms, 300ms});
  // Also stops the sender; its sends fail in any case once the client has closed.
  stop = true;
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got.value().size(), 8u);
  EXPECT_EQ(got.value().substr(0, 3), "xyz");
}

TEST(ReadTelnetDataTest, ResetConnectionIsTheError) {
  OneShotServer server([](int fd) {
    // A linger of zero makes the close that follows the script send a reset instead of a normal
    // close, so the client's read fails.
    const linger abort_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  });
  auto got = ReadTelnetDataAt("127.0.0.1", server.port(), 16, Limits{});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text().find("connection reset by peer"), std::string::npos)
      << got.error().text();
}

TEST(ReadTelnetDataTest, RefusedConnectionIsTheError) {
  std::uint16_t port = 0;
  {
    // Leaving the scope shuts down and closes the listener, so the port no longer listens when it
    // is dialled below.
    OneShotServer closed([](int) {});
    port = closed.port();
  }
  auto got = ReadTelnetDataAt("127.0.0.1", port, 1024, Limits{});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text().find("connection refused"), std::string::npos) << got.error().text();
}

}  // namespace
}  // namespace qv::telnet
