/*
 * Tests DialTCP and CanConnect against a loopback Listener on a kernel-chosen port. The cases are
 * a plain connect, a refusal once the listener has closed, a connect that hangs until its limit
 * because the accept queue is full, and text that is not a dotted IPv4 address. The refusal and
 * timeout cases compare the whole error text, since callers recognise a refusal by it.
 */
#include "server/pkg/netdial/netdial.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace qv::netdial {
namespace {

using namespace std::chrono_literals;

// A loopback listener on an ephemeral port; `backlog` 0 lets a test fill the accept queue so
// that further connection attempts hang like an address where nobody answers.
class Listener {
 public:
  explicit Listener(int backlog = 16) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address has port 0, so bind takes a free ephemeral port, and getsockname below
    // reads back which one.
    EXPECT_EQ(::bind(sock_.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(sock_.fd(), backlog), 0);
    socklen_t len = sizeof addr;
    ::getsockname(sock_.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  std::uint16_t port() const { return port_; }
  void Close() { sock_.Close(); }

 private:
  Conn sock_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port_ = 0;
};

TEST(DialTCPTest, ConnectsToListener) {
  Listener listener;
  auto conn = DialTCP("127.0.0.1", listener.port(), 500ms);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  EXPECT_GE(conn->fd(), 0);
  EXPECT_TRUE(CanConnect("127.0.0.1", listener.port(), 500ms));
}

TEST(DialTCPTest, RefusedConnectionNamesTheRefusal) {
  Listener listener;
  const std::uint16_t port = listener.port();
  // Closing the listener leaves the port unbound, so the next connect is refused at once instead
  // of waiting for its limit.
  listener.Close();
  auto conn = DialTCP("127.0.0.1", port, 500ms);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().text(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_FALSE(CanConnect("127.0.0.1", port, 500ms));
}

TEST(DialTCPTest, UnansweredConnectEndsAtTheLimit) {
  Listener listener(0);
  // Fill the accept queue; the kernel then drops further handshakes.
  std::vector<Conn> fillers;
  // At most four fillers; the loop stops at the first dial that fails, because the queue may fill
  // before four.
  for (int i = 0; i < 4; ++i) {
    auto c = DialTCP("127.0.0.1", listener.port(), 100ms);
    if (!c) break;
    fillers.push_back(std::move(c).value());
  }
  auto conn = DialTCP("127.0.0.1", listener.port(), 150ms);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().text(),
            "dial tcp 127.0.0.1:" + std::to_string(listener.port()) + ": i/o timeout");
}

TEST(DialTCPTest, RejectsTextThatIsNoAddress) {
  auto conn = DialTCP("printer.local", 9100, 100ms);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().text(), "dial tcp printer.local:9100: invalid address");
}

}  // namespace
}  // namespace qv::netdial
