#include "server/pkg/https/drained_read.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>

// This binary's own receive calls, which asio's socket reads and ours make: they count the calls
// made on the watched socket, so that a test can see whether a read tried the socket before it
// waited.
namespace {
std::atomic<int> watched_fd{-1};
std::atomic<int> watched_receives{0};
}  // namespace

extern "C" ssize_t recv(int fd, void* data, size_t size, int flags) {
  if (fd == watched_fd.load()) ++watched_receives;
  return static_cast<ssize_t>(syscall(SYS_recvfrom, fd, data, size, flags, nullptr, nullptr));
}

extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  if (fd == watched_fd.load()) ++watched_receives;
  return static_cast<ssize_t>(syscall(SYS_recvmsg, fd, msg, flags));
}

namespace qv::https::detail {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

// A loopback connection: we read on `server` with the buffer under test, the test writes on
// `client` with blocking calls.
class Connection : public ::testing::Test {
 protected:
  Connection() { Connect(); }
  ~Connection() override { watched_fd = -1; }

  // A new connection in place of the last one.
  void Connect() {
    tcp::acceptor acceptor(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    client_ = tcp::socket(io_);
    client_.connect(acceptor.local_endpoint());
    server_ = acceptor.accept();
    EXPECT_TRUE(EnableDrainedReads(server_.native_handle()));
    watched_fd = server_.native_handle();
    watched_receives = 0;
  }

  struct Read {
    std::optional<error_code> ec;
    std::size_t n = 0;
    bool drained = false;
  };

  // Starts a read of at most `size` bytes.
  void StartRead(std::size_t size, Read& read) {
    buffer_.resize(size);
    server_.async_read_some(DrainedReadBuffer(buffer_.data(), size, read.drained),
                            [&read](error_code ec, std::size_t n) {
                              read.ec = ec;
                              read.n = n;
                            });
  }

  bool RunUntilDone(const Read& read) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!read.ec) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.restart();
      io_.run_one_for(100ms);
    }
    return true;
  }

  // The reactor takes the socket's readiness now, and runs what is ready.
  void LetTheReactorRun() {
    auto work = net::make_work_guard(io_);
    io_.restart();
    io_.poll();
  }

  void Send(const std::string& bytes) { net::write(client_, net::buffer(bytes)); }
  std::string Got(const Read& read) const { return buffer_.substr(0, read.n); }

  net::io_context io_;
  tcp::socket client_{io_};
  tcp::socket server_{io_};
  std::string buffer_;
};

TEST_F(Connection, AfterAShortReadTheNextOneWaitsWithoutTryingTheSocket) {
  Send("GET");
  Read first;
  StartRead(64, first);
  ASSERT_TRUE(RunUntilDone(first));
  ASSERT_EQ(Got(first), "GET");
  EXPECT_TRUE(first.drained);

  const int before = watched_receives.load();
  Read second;
  StartRead(64, second);
  LetTheReactorRun();
  EXPECT_FALSE(second.ec);
  EXPECT_EQ(watched_receives.load(), before) << "the socket was tried while it was known empty";

  Send("next");
  ASSERT_TRUE(RunUntilDone(second));
  EXPECT_EQ(*second.ec, error_code());
  EXPECT_EQ(Got(second), "next");
  EXPECT_EQ(watched_receives.load(), before + 1);
}

// The bytes that come between a short read and the next one are never left waiting: whether the
// reactor saw them come before the next read started, or not yet.
TEST_F(Connection, BytesThatCameBeforeTheNextReadStartedAreRead) {
  for (const bool reactor_ran : {false, true}) {
    SCOPED_TRACE(reactor_ran ? "the reactor ran in between" : "the reactor did not run");
    Send("a");
    Read first;
    StartRead(64, first);
    ASSERT_TRUE(RunUntilDone(first));
    ASSERT_EQ(Got(first), "a");

    Send("b");
    if (reactor_ran) LetTheReactorRun();
    Read second;
    StartRead(64, second);
    ASSERT_TRUE(RunUntilDone(second));
    EXPECT_EQ(*second.ec, error_code());
    EXPECT_EQ(Got(second), "b");
  }
}

// A read that did not empty the socket leaves the rest to the next read at once, with no
// readiness still to come for it: bytes beyond a full buffer, or a close that came with the last
// bytes (which the kernel counts as something still to read).
TEST_F(Connection, WhatAReadLeftBehindIsTakenByTheNextOneAtOnce) {
  const struct {
    const char* name;
    bool close_after;
    std::size_t first_size;
    const char* first;
    const char* second;
    error_code second_ec;
  } kCases[] = {
      {"bytes beyond a full buffer", false, 4, "1234", "5678", {}},
      {"a close with the last bytes", true, 64, "12345678", "", net::error::eof},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Connect();
    Send("12345678");
    if (c.close_after) client_.shutdown(tcp::socket::shutdown_send);
    LetTheReactorRun();
    Read first;
    StartRead(c.first_size, first);
    ASSERT_TRUE(RunUntilDone(first));
    EXPECT_EQ(Got(first), c.first);
    EXPECT_FALSE(first.drained);

    Read second;
    StartRead(64, second);
    ASSERT_TRUE(RunUntilDone(second));
    EXPECT_EQ(*second.ec, c.second_ec);
    EXPECT_EQ(Got(second), c.second);
  }
}

}  // namespace
}  // namespace qv::https::detail
