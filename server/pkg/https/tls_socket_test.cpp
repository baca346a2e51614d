#include "server/pkg/https/tls_socket.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "server/pkg/https/test_support.h"

namespace qv::https::detail {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

const testing::KeyPair& keys() {
  static const testing::KeyPair kKeys = testing::MakeSelfSigned();
  return kKeys;
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Our socket on the server side of a loopback connection, asio's TLS stream on the client side,
// both driven by one io_context on the test's thread.
class TlsPair {
 public:
  TlsPair() {
    server_ctx_.use_certificate(net::buffer(keys().cert_pem), ssl::context::pem);
    server_ctx_.use_private_key(net::buffer(keys().key_pem), ssl::context::pem);
    tcp::acceptor acceptor(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    client_.emplace(io_, client_ctx_);
    client_->next_layer().connect(acceptor.local_endpoint());
    server_ = TlsSocket::Accept(acceptor.accept(io_), server_ctx_.native_handle());
  }

  bool Handshake() {
    std::optional<error_code> server_ec, client_ec;
    server_->async_handshake([&](error_code ec) { server_ec = ec; });
    client_->async_handshake(ssl::stream_base::client, [&](error_code ec) { client_ec = ec; });
    RunUntil([&] { return server_ec && client_ec; });
    return server_ec == error_code() && client_ec == error_code();
  }

  // Runs handlers until `done` holds; false when ten seconds pass first.
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.restart();
      io_.run_one_for(100ms);
    }
    return true;
  }

  // The reactor takes the sockets' readiness now, while nothing may wait for it.
  void Poll() {
    auto work = net::make_work_guard(io_);
    io_.restart();
    io_.poll();
  }

  TlsSocket& server() { return *server_; }
  ssl::stream<tcp::socket>& client() { return *client_; }

 private:
  net::io_context io_;
  ssl::context server_ctx_{ssl::context::tls_server};
  ssl::context client_ctx_{ssl::context::tls_client};
  std::optional<ssl::stream<tcp::socket>> client_;
  std::optional<TlsSocket> server_;
};

// Reads into `got` until it holds `want` bytes; `ec` gets the first error.
template <class Stream>
void readAll(Stream& stream, std::string& got, std::size_t want, std::optional<error_code>& ec) {
  auto buf = std::make_shared<std::array<char, 5000>>();
  stream.async_read_some(net::buffer(*buf),
                         [&stream, &got, want, &ec, buf](error_code e, std::size_t n) {
                           got.append(buf->data(), n);
                           if (e || got.size() >= want) {
                             ec = e;
                             return;
                           }
                           readAll(stream, got, want, ec);
                         });
}

TEST(TlsSocketTest, BytesPassIntactBothWaysAtOnce) {
  TlsPair pair;
  ASSERT_TRUE(pair.Handshake());
  // Many records each way, and more than one write call's bound from the server; each side
  // reads while it writes.
  const std::string up = randomBytes((1 << 20) + 17, 1);
  const std::string down = randomBytes((3 << 20) + 5, 2);
  std::string got_up, got_down;
  std::optional<error_code> up_read, down_read, up_written, down_written;
  readAll(pair.server(), got_up, up.size(), up_read);
  readAll(pair.client(), got_down, down.size(), down_read);
  net::async_write(pair.server(), net::buffer(down),
                   [&](error_code ec, std::size_t) { down_written = ec; });
  net::async_write(pair.client(), net::buffer(up),
                   [&](error_code ec, std::size_t) { up_written = ec; });
  ASSERT_TRUE(pair.RunUntil([&] { return up_read && down_read && up_written && down_written; }));
  EXPECT_EQ(*up_written, error_code());
  EXPECT_EQ(*down_written, error_code());
  EXPECT_EQ(*up_read, error_code());
  EXPECT_EQ(*down_read, error_code());
  EXPECT_TRUE(got_up == up) << got_up.size();
  EXPECT_TRUE(got_down == down) << got_down.size();
}

TEST(TlsSocketTest, WhatTheSocketRefusesNowGoesWithTheNextWrite) {
  TlsPair pair;
  ASSERT_TRUE(pair.Handshake());
  // Small buffers on both sides, so that the socket takes only part of it at once.
  pair.server().next_layer().set_option(net::socket_base::send_buffer_size(4096));
  pair.client().next_layer().set_option(net::socket_base::receive_buffer_size(4096));
  const std::string reply = randomBytes(64 * 1024, 3);
  EXPECT_EQ(pair.server().WriteNow(reply), error_code());
  ASSERT_TRUE(pair.server().Unsent());

  std::string got;
  std::optional<error_code> read, flushed;
  readAll(pair.client(), got, reply.size(), read);
  pair.server().async_write_some(net::const_buffer(), [&](error_code ec, std::size_t n) {
    EXPECT_EQ(n, 0u);
    flushed = ec;
  });
  ASSERT_TRUE(pair.RunUntil([&] { return read && flushed; }));
  EXPECT_EQ(*flushed, error_code());
  EXPECT_EQ(*read, error_code());
  EXPECT_FALSE(pair.server().Unsent());
  EXPECT_TRUE(got == reply) << got.size();
}

TEST(TlsSocketTest, HowThePeerLeftDecidesTheReadError) {
  const struct {
    const char* name;
    std::function<void(ssl::stream<tcp::socket>&)> leave;
    error_code want;
  } kCases[] = {
      {"close_notify first",
       [](ssl::stream<tcp::socket>& c) { c.async_shutdown([](error_code) {}); }, net::error::eof},
      // Only the sending side: closing the socket with the session tickets unread would reset.
      {"closed without close_notify",
       [](ssl::stream<tcp::socket>& c) { c.next_layer().shutdown(tcp::socket::shutdown_send); },
       ssl::error::stream_truncated},
      {"reset",
       [](ssl::stream<tcp::socket>& c) {
         c.next_layer().set_option(net::socket_base::linger(true, 0));
         c.next_layer().close();
       },
       net::error::connection_reset},
  };
  for (const auto& c : kCases) {
    // Met by a read, or by a fill and then reported by the read after it.
    for (const bool fill : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fill ? ", after a fill" : ""));
      TlsPair pair;
      ASSERT_TRUE(pair.Handshake());
      std::string got;
      std::optional<error_code> ec, filled;
      if (fill) {
        pair.server().AsyncFill([&](error_code e) { filled = e; });
      } else {
        readAll(pair.server(), got, 1, ec);
      }
      c.leave(pair.client());
      if (fill) {
        ASSERT_TRUE(pair.RunUntil([&] { return filled.has_value(); }));
        readAll(pair.server(), got, 1, ec);
      }
      ASSERT_TRUE(pair.RunUntil([&] { return ec.has_value(); }));
      EXPECT_EQ(*ec, c.want) << ec->message();
      EXPECT_TRUE(got.empty());
    }
  }
}

// The kernel does not count a reset that came with the last bytes as something still to read, so
// the fill that takes those bytes leaves the socket marked empty; the read after it must still
// report the reset rather than wait for readiness that will never come.
TEST(TlsSocketTest, AResetThatCameWithTheBytesAFillTookIsReported) {
  TlsPair pair;
  ASSERT_TRUE(pair.Handshake());
  net::write(pair.client(), net::buffer(std::string("GET / HT")));
  pair.client().next_layer().set_option(net::socket_base::linger(true, 0));
  pair.client().next_layer().close();
  pair.Poll();

  std::optional<error_code> filled, ec;
  pair.server().AsyncFill([&](error_code e) { filled = e; });
  ASSERT_TRUE(pair.RunUntil([&] { return filled.has_value(); }));
  EXPECT_EQ(*filled, error_code());
  std::string got;
  readAll(pair.server(), got, 9, ec);
  ASSERT_TRUE(pair.RunUntil([&] { return ec.has_value(); }));
  EXPECT_EQ(got, "GET / HT");
  EXPECT_EQ(*ec, net::error::connection_reset) << ec->message();
}

TEST(TlsSocketTest, RecordsTakenByAFillAreReadAfterTheServerWrote) {
  TlsPair pair;
  ASSERT_TRUE(pair.Handshake());
  // More than one fill takes, so that the reads go on from the socket after it.
  const std::string up = randomBytes(100 * 1024 + 3, 4);
  const std::string down = randomBytes(1000, 5);
  ASSERT_TRUE(pair.server().NothingToRead());
  std::optional<error_code> filled, up_written;
  pair.server().AsyncFill([&](error_code ec) { filled = ec; });
  net::async_write(pair.client(), net::buffer(up),
                   [&](error_code ec, std::size_t) { up_written = ec; });
  ASSERT_TRUE(pair.RunUntil([&] { return filled.has_value(); }));
  EXPECT_EQ(*filled, error_code());
  EXPECT_FALSE(pair.server().NothingToRead());
  // What a worker does between the fill and the next read.
  EXPECT_EQ(pair.server().WriteNow(down), error_code());

  std::string got_up, got_down;
  std::optional<error_code> up_read, down_read;
  readAll(pair.server(), got_up, up.size(), up_read);
  readAll(pair.client(), got_down, down.size(), down_read);
  ASSERT_TRUE(pair.RunUntil([&] { return up_read && down_read && up_written; }));
  EXPECT_EQ(*up_written, error_code());
  EXPECT_EQ(*up_read, error_code());
  EXPECT_EQ(*down_read, error_code());
  EXPECT_TRUE(got_up == up) << got_up.size();
  EXPECT_TRUE(got_down == down) << got_down.size();
}

TEST(TlsSocketTest, PlainTextInsteadOfTlsFailsTheHandshakeWithTheReason) {
  TlsPair pair;
  std::optional<error_code> ec;
  pair.server().async_handshake([&](error_code e) { ec = e; });
  net::write(pair.client().next_layer(), net::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
  ASSERT_TRUE(pair.RunUntil([&] { return ec.has_value(); }));
  EXPECT_EQ(ec->category(), net::error::get_ssl_category());
  EXPECT_NE(ec->message().find("http request"), std::string::npos) << ec->message();
}

}  // namespace
}  // namespace qv::https::detail
