#include "server/pkg/https/server.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "server/pkg/https/test_support.h"

namespace qv::https {
namespace {

using namespace std::chrono_literals;
using testing::H2Client;
using testing::RawClient;
using testing::Run;
using testing::Subprocess;
using testing::TempDir;

enum class Protocol { kHttp11, kHttp2 };

// Suffix for the generated test names, so each case is reported as …/Http11 or …/Http2.
std::string protocolName(const ::testing::TestParamInfo<Protocol>& info) {
  return info.param == Protocol::kHttp2 ? "Http2" : "Http11";
}

// One self-signed pair, made on first use and shared by every test; a function-local static is
// initialised only once.
const testing::KeyPair& keys() {
  static const testing::KeyPair kKeys = testing::MakeSelfSigned();
  return kKeys;
}

// The server on 127.0.0.1 and a free port, serving on a thread of its own until destroyed. One
// I/O thread by default, so that a handler wrongly run on it would stall every connection.
class TestServer {
 public:
  // The default body bound here is 64 KiB, far below the server's own default, which keeps the
  // oversize cases cheap. Any set-up failure throws and fails the test that built it.
  explicit TestServer(Handler handler, std::size_t max_body_bytes = 64 * 1024, int io_threads = 1) {
    Options options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.cert_pem = keys().cert_pem;
    options.key_pem = keys().key_pem;
    options.max_body_bytes = max_body_bytes;
    options.io_threads = io_threads;
    auto created = Server::Create(std::move(options), std::move(handler));
    if (!created) throw std::runtime_error(created.error().text());
    server_ = std::move(created).value();
    if (auto st = server_->Listen(); !st) throw std::runtime_error(st.error().text());
    // served_ keeps Serve's status; Serve runs until the destructor calls Stop.
    thread_ = std::thread([this] { served_ = server_->Serve(); });
  }
  // Stop then join, so that Serve has returned before server_ is destroyed, as the Server's
  // destructor requires.
  ~TestServer() {
    server_->Stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->Port(); }
  std::string Url(std::string_view target) const {
    return "https://127.0.0.1:" + std::to_string(port()) + std::string(target);
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  util::Status served_;
};

// Lets a test hold a handler inside its call: Enter() tells the test it is there, and it stays
// until Release() (or a generous limit, so that a broken test cannot hang).
class Gate {
 public:
  // Each Gate serves one call: a second Enter would set entered_ again and throw
  // std::future_error.
  void Enter() {
    entered_.set_value();
    // The result is ignored: after 60 s the handler goes on as if released.
    released_.wait_for(60s);
  }
  // Returns false when no handler entered within 10 s, so tests assert on it instead of hanging.
  bool WaitEntered() { return entered_future_.wait_for(10s) == std::future_status::ready; }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

Response textReply(int status, std::string body) {
  Response res;
  res.status = status;
  res.Set("Content-Type", "text/plain");
  res.body = std::move(body);
  return res;
}

struct CurlReply {
  int exit = -1;
  int status = 0;
  std::string version;
  std::string headers;
  std::string body;
  std::string output;
};

// -k accepts the self-signed certificate. Headers and body go to files named by `tag`, so several
// curls can share one directory. -w appends the status and protocol version as the last line of
// standard output.
std::vector<std::string> curlArgs(Protocol p, const TempDir& dir, std::string_view tag) {
  return {"curl", "-sS",
          "-k",   p == Protocol::kHttp2 ? "--http2" : "--http1.1",
          "-D",   dir.path() + "/headers" + std::string(tag),
          "-o",   dir.path() + "/body" + std::string(tag),
          "-w",   "\n%{http_code} %{http_version}\n"};
}

CurlReply parseCurl(int exit, std::string output, const TempDir& dir, std::string_view tag) {
  CurlReply r;
  r.exit = exit;
  r.output = output;
  // Searching from size()-2 skips the newline that ends the -w line, so nl is the newline before
  // it. For output "…\n201 2\n", the parsed line is "201 2".
  const auto nl = output.rfind('\n', output.size() - 2);
  std::istringstream last(output.substr(nl == std::string::npos ? 0 : nl + 1));
  last >> r.status >> r.version;
  r.headers = dir.Read("headers" + std::string(tag));
  r.body = dir.Read("body" + std::string(tag));
  return r;
}

CurlReply curl(Protocol p, const std::string& url, std::vector<std::string> extra = {}) {
  TempDir dir;
  auto args = curlArgs(p, dir, "");
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  auto [exit, output] = Run(args);
  return parseCurl(exit, std::move(output), dir, "");
}

// Value of a header in curl's dump, name matched without regard to case.
std::string headerValue(const std::string& dump, std::string_view name) {
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon != name.size()) continue;
    if (std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return line.substr(std::min(line.size(), colon + 2));
    }
  }
  return {};
}

class ServerProtocols : public ::testing::TestWithParam<Protocol> {};

// Sends a POST with a percent-encoded path, a query, a custom header and a binary body. It then
// checks both what the handler saw and what curl got back.
TEST_P(ServerProtocols, RequestAndReplyPassIntact) {
  std::mutex mu;
  std::optional<Request> seen;
  TestServer server([&](Request& req) {
    {
      std::lock_guard lock(mu);
      seen = req;
    }
    Response res;
    res.status = 201;
    res.Set("X-Reply", "yes");
    res.Set("Content-Type", "application/json");
    res.body = R"({"ok":true})";
    return res;
  });
  TempDir dir;
  // The explicit length of 16 keeps the embedded NUL and the bytes after it.
  const std::string body("line1\r\nline2\0end", 16);
  const auto file = dir.Write("upload", body);
  const CurlReply r = curl(GetParam(), server.Url("/a%20b/c?x=1&y=%2F"),
                           {"-X", "POST", "-H", "X-Test: Some Value", "-H",
                            "Content-Type: application/octet-stream", "--data-binary", "@" + file});
  ASSERT_EQ(r.exit, 0) << r.output;
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.version, GetParam() == Protocol::kHttp2 ? "2" : "1.1");
  EXPECT_EQ(headerValue(r.headers, "X-Reply"), "yes");
  EXPECT_EQ(headerValue(r.headers, "Content-Type"), "application/json");
  // The handler set no Content-Length; 11 is the size of the JSON body.
  EXPECT_EQ(headerValue(r.headers, "Content-Length"), "11");
  EXPECT_EQ(r.body, R"({"ok":true})");

  std::lock_guard lock(mu);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->method, "POST");
  // The path arrives percent-decoded, while the query keeps %2F as sent.
  EXPECT_EQ(seen->path, "/a b/c");
  EXPECT_EQ(seen->query, "x=1&y=%2F");
  EXPECT_EQ(seen->Header("x-test"), "Some Value");
  EXPECT_EQ(seen->Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen->body, body);
  EXPECT_EQ(seen->http2, GetParam() == Protocol::kHttp2);
  EXPECT_FALSE(seen->body_too_large);
  // Every received header name must be lower-cased under both protocols.
  for (const auto& [name, value] : seen->headers) {
    EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return std::isupper(c); }))
        << name;
  }
}

TEST_P(ServerProtocols, HeadReplyCarriesLengthButNoBody) {
  TestServer server([](Request&) {
    Response res = textReply(200, "twelve bytes");
    res.headers.emplace_back("X-Second", "2");
    return res;
  });
  // Under HTTP/2 each request is its own stream, so the HEAD and GET replies are checked
  // separately, and the HEAD stream ends with an empty body.
  if (GetParam() == Protocol::kHttp2) {
    H2Client client(server.port());
    ASSERT_TRUE(client.ok());
    const auto head = client.Submit("HEAD", "/");
    const auto get = client.Submit("GET", "/");
    ASSERT_TRUE(
        client.RunUntil([&] { return client.reply(head).closed && client.reply(get).closed; }));
    EXPECT_EQ(client.reply(head).status, 200);
    EXPECT_EQ(client.reply(head).body, "");
    EXPECT_EQ(client.reply(get).body, "twelve bytes");
    return;
  }
  // A body sent after HEAD would be read as the start of the next reply on the connection.
  RawClient client(server.port(), "http/1.1");
  ASSERT_TRUE(
      client.Write("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"
                   "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  // The HEAD reply declares Content-Length 12 yet carries no body. The GET reply follows at once,
  // adding Connection: close and the twelve bytes.
  EXPECT_EQ(client.ReadToEnd(closed),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Second: 2\r\n"
            "Content-Length: 12\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Second: 2\r\n"
            "Content-Length: 12\r\nConnection: close\r\n\r\ntwelve bytes");
  EXPECT_TRUE(closed);
}

TEST_P(ServerProtocols, OversizedBodyGetsTheHandlersReply) {
  std::mutex mu;
  std::vector<Request> seen;
  TestServer server(
      [&](Request& req) {
        {
          std::lock_guard lock(mu);
          seen.push_back(req);
        }
        if (req.body_too_large) return textReply(400, "{\"data\":\"request body too large\"}\n");
        return textReply(200, "size " + std::to_string(req.body.size()));
      },
      /*max_body_bytes=*/1024);
  TempDir dir;
  // 256 KiB is far over the 1 KiB bound given to this server.
  const auto big = dir.Write("big", std::string(256 * 1024, 'x'));
  const auto fits = dir.Write("fits", std::string(1024, 'y'));
  const struct {
    std::string_view name;
    std::vector<std::string> extra;
  } kCases[] = {
      {"declared length", {}},
      {"declared length without 100-continue", {"-H", "Expect:"}},
      {"streamed without a length", {"-H", "Transfer-Encoding: chunked"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto extra = c.extra;
    extra.insert(extra.end(), {"--data-binary", "@" + big});
    const CurlReply r = curl(GetParam(), server.Url("/upload"), extra);
    EXPECT_EQ(r.status, 400) << r.output;
    EXPECT_EQ(r.body, "{\"data\":\"request body too large\"}\n");
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    // The handler gets the request flagged and with an empty body, and its own 400 reply reaches
    // the client.
    EXPECT_TRUE(seen.back().body_too_large);
    EXPECT_EQ(seen.back().body, "");
  }
  // A body of exactly the bound is fine.
  const CurlReply r = curl(GetParam(), server.Url("/upload"), {"--data-binary", "@" + fits});
  EXPECT_EQ(r.status, 200) << r.output;
  EXPECT_EQ(r.body, "size 1024");
}

// With a single I/O thread, the second request would stall if the held handler ran on that thread.
TEST_P(ServerProtocols, BlockedHandlerDoesNotDelayAnotherConnection) {
  Gate gate;
  TestServer server([&](Request& req) {
    if (req.path == "/block") gate.Enter();
    return textReply(200, "reply to " + req.path);
  });
  TempDir dir;
  auto args = curlArgs(GetParam(), dir, "blocked");
  args.push_back(server.Url("/block"));
  // The curl process is left running, so the test can send another request while this one is held.
  Subprocess blocked(args);
  ASSERT_TRUE(gate.WaitEntered());
  const CurlReply fast = curl(GetParam(), server.Url("/fast"));
  EXPECT_EQ(fast.status, 200) << fast.output;
  EXPECT_EQ(fast.body, "reply to /fast");
  gate.Release();
  EXPECT_EQ(blocked.Wait(10s), 0) << blocked.output();
  // Once released, the held request still gets its reply, in the body file named by the "blocked"
  // tag.
  EXPECT_EQ(dir.Read("bodyblocked"), "reply to /block");
}

// The client leaves while its handler is held. After release, the reply has nowhere to go, and the
// server must still serve the next request.
TEST_P(ServerProtocols, ReplyForAVanishedClientIsDropped) {
  Gate gate;
  std::promise<void> left;
  TestServer server([&](Request& req) {
    if (req.path == "/block") {
      gate.Enter();
      left.set_value();
    }
    return textReply(200, "reply to " + req.path);
  });
  if (GetParam() == Protocol::kHttp2) {
    auto client = std::make_unique<H2Client>(server.port());
    ASSERT_TRUE(client->ok());
    client->Submit("GET", "/block");
    ASSERT_TRUE(client->RunUntil([&] { return gate.WaitEntered(); }));
    // Destroying the client closes its connection.
    client.reset();
  } else {
    RawClient client(server.port(), "http/1.1");
    ASSERT_TRUE(client.Write("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(gate.WaitEntered());
    client.Close();
  }
  gate.Release();
  // left shows that the handler has returned before the next request is sent.
  ASSERT_EQ(left.get_future().wait_for(10s), std::future_status::ready);
  const CurlReply r = curl(GetParam(), server.Url("/after"));
  EXPECT_EQ(r.status, 200) << r.output;
  EXPECT_EQ(r.body, "reply to /after");
}

INSTANTIATE_TEST_SUITE_P(Protocols, ServerProtocols,
                         ::testing::Values(Protocol::kHttp11, Protocol::kHttp2), protocolName);

// Both requests share one HTTP/2 connection. The /fast reply must appear while /block is held and
// its reply is still absent.
TEST(ServerHttp2Test, BlockedStreamDoesNotDelayOthersOnTheSameConnection) {
  Gate gate;
  TestServer server([&](Request& req) {
    if (req.path == "/block") gate.Enter();
    // substr(1) drops the leading slash: "/fast" gives "reply-to-fast\n".
    return textReply(200, "reply-to-" + req.path.substr(1) + "\n");
  });
  // nghttp sends every URI of one authority as a stream of one connection; stdbuf lets its
  // output through as it comes.
  Subprocess nghttp({"stdbuf", "-o0", "nghttp", server.Url("/block"), server.Url("/fast")});
  ASSERT_TRUE(gate.WaitEntered());
  EXPECT_TRUE(nghttp.WaitForOutput("reply-to-fast", 10s)) << nghttp.output();
  EXPECT_EQ(nghttp.output().find("reply-to-block"), std::string::npos);
  gate.Release();
  EXPECT_EQ(nghttp.Wait(10s), 0) << nghttp.output();
  EXPECT_NE(nghttp.output().find("reply-to-block"), std::string::npos);
}

// Resetting a stream whose handler is running leaves the connection usable. Another stream is
// answered meanwhile, and a new stream is answered after the release.
TEST(ServerHttp2Test, ResetStreamLosesOnlyItsReply) {
  Gate gate;
  std::promise<void> left;
  TestServer server([&](Request& req) {
    if (req.path == "/block") {
      gate.Enter();
      left.set_value();
    }
    return textReply(200, "reply to " + req.path);
  });
  H2Client client(server.port());
  ASSERT_TRUE(client.ok());
  const auto blocked = client.Submit("GET", "/block");
  ASSERT_TRUE(client.RunUntil([&] { return gate.WaitEntered(); }));
  client.Reset(blocked);
  const auto other = client.Submit("POST", "/other", "payload");
  ASSERT_TRUE(client.RunUntil([&] { return client.reply(other).closed; }));
  EXPECT_EQ(client.reply(other).status, 200);
  EXPECT_EQ(client.reply(other).body, "reply to /other");
  gate.Release();
  ASSERT_EQ(left.get_future().wait_for(10s), std::future_status::ready);
  const auto after = client.Submit("GET", "/after");
  ASSERT_TRUE(client.RunUntil([&] { return client.reply(after).closed; }));
  EXPECT_EQ(client.reply(after).status, 200);
  // The reset stream gets no reply: its status stays 0 and its error code is NGHTTP2_CANCEL.
  EXPECT_EQ(client.reply(blocked).status, 0);
  EXPECT_EQ(client.reply(blocked).error_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
}

// Three requests arrive in one write. The replies must come back in request order, the last one
// carries Connection: close, and the server then closes the connection.
TEST(ServerHttp1Test, PipelinedRequestsAreAnsweredInOrder) {
  std::mutex mu;
  std::vector<std::string> bodies;
  TestServer server([&](Request& req) {
    {
      std::lock_guard lock(mu);
      bodies.push_back(req.body);
    }
    return textReply(200, "reply to " + req.path);
  });
  // Offering no ALPN at all also means HTTP/1.1.
  RawClient client(server.port(), "");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(
      client.Write("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
                   "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz"
                   "GET /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  const std::string all = client.ReadToEnd(closed);
  EXPECT_TRUE(closed);
  const auto one = all.find("reply to /one");
  const auto two = all.find("reply to /two");
  const auto three = all.find("reply to /three");
  ASSERT_NE(three, std::string::npos) << all;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos);
  std::lock_guard lock(mu);
  // Bodies reach the handler in request order, including the empty ones of the two GETs.
  EXPECT_EQ(bodies, (std::vector<std::string>{"", "xyz", ""}));
}

// One HTTP/1.1 reply from `client`, with `pending` holding what was read beyond the last one:
// its body, or "" when it did not come whole.
std::string readReplyBody(RawClient& client, std::string& pending) {
  // Reads until the blank line that ends the head, then until Content-Length body bytes follow.
  // Bytes beyond the body stay in pending for the next call. With pending "H\r\n\r\nabcNEXT" and a
  // length of 3, the body is "abc" and pending keeps "NEXT".
  std::size_t head_end;
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    const std::string more = client.Read();
    if (more.empty()) return "";
    pending += more;
  }
  const std::string head = pending.substr(0, head_end + 4);
  // stoul throws when the reply has no Content-Length, which fails the test.
  const std::size_t length = std::stoul(headerValue(head, "Content-Length"));
  while (pending.size() < head.size() + length) {
    const std::string more = client.Read();
    if (more.empty()) return "";
    pending += more;
  }
  std::string body = pending.substr(head.size(), length);
  pending.erase(0, head.size() + length);
  return body;
}

// The next request on a connection may come while the worker is still on the one before, or only
// once its reply is read, or in pieces; small replies leave from the worker, large ones from the
// I/O thread.
TEST(ServerHttp1Test, KeepAliveRequestsAreAnsweredWhenTheyComeEarlyLateOrInPieces) {
  // Each size gets a fresh server and a fresh gate.
  for (const std::size_t size : {std::size_t{10}, std::size_t{300 * 1024}}) {
    SCOPED_TRACE(size);
    Gate gate;
    const auto body = [&](std::string_view path) {
      std::string b(path);
      // Each body is its path padded with dots to the size, so the replies can be told apart:
      // "/early" at size 10 becomes "/early....".
      b.resize(size, '.');
      return b;
    };
    TestServer server([&](Request& req) {
      if (req.path == "/block") gate.Enter();
      return textReply(200, body(req.path));
    });
    RawClient client(server.port(), "http/1.1");
    ASSERT_TRUE(client.ok());
    std::string pending;
    ASSERT_TRUE(client.Write("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(gate.WaitEntered());
    // Sent while /block's handler is held, so it waits on the connection behind /block.
    ASSERT_TRUE(client.Write("GET /early HTTP/1.1\r\nHost: x\r\n\r\n"));
    gate.Release();
    EXPECT_EQ(readReplyBody(client, pending), body("/block"));
    EXPECT_EQ(readReplyBody(client, pending), body("/early"));
    // Each of these is sent only after the previous reply has been read.
    for (const std::string_view path : {"/late", "/later"}) {
      ASSERT_TRUE(client.Write("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(readReplyBody(client, pending), body(path));
    }
    // The first piece is read on its own: the rest is waited for.
    ASSERT_TRUE(client.Write("GET /pieces HTTP/1.1\r\nHo"));
    // The pause gives the server a chance to read the first piece on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(client.Write("st: x\r\n\r\n"));
    EXPECT_EQ(readReplyBody(client, pending), body("/pieces"));
    // No stray bytes may follow the last reply.
    EXPECT_EQ(pending, "");
  }
}

// Each case breaks one connection in its own way. The fault must be reported as exactly one line
// on standard error, and that connection must close. Both protocols must still be served
// afterwards on a server with two I/O threads.
TEST(ServerTest, ConnectionFaultsDropOnlyThatConnection) {
  TestServer server([](Request& req) { return textReply(200, "reply to " + req.path); }, 64 * 1024,
                    /*io_threads=*/2);
  std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string empty_settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  const std::string data_on_stream_zero("\x00\x00\x01\x00\x00\x00\x00\x00\x00x", 10);
  const struct {
    std::string_view name;
    const char* alpn;
    std::string send;
    std::string_view reply_starts, report;
  } kCases[] = {
      {"plain text instead of TLS", nullptr, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "",
       "TLS handshake error from 127.0.0.1:"},
      {"malformed HTTP/1.1", "http/1.1", "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", "HTTP/1.1 connection from 127.0.0.1:"},
      {"bad HTTP/2 preface", "h2", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "",
       "HTTP/2 connection from 127.0.0.1:"},
      {"HTTP/2 frame breaking the protocol", "h2", preface + empty_settings + data_on_stream_zero,
       "", "PROTOCOL_ERROR"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    {
      RawClient client(server.port(), c.alpn);
      ASSERT_TRUE(client.ok());
      ASSERT_TRUE(client.Write(c.send));
      bool closed = false;
      const std::string reply = client.ReadToEnd(closed);
      EXPECT_TRUE(closed);
      // reply_starts is empty for the cases that close without a reply, so only the malformed
      // HTTP/1.1 case expects a 400.
      EXPECT_EQ(reply.substr(0, c.reply_starts.size()), c.reply_starts);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.report), std::string::npos) << err;
    // One newline means exactly one report per faulty connection.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    for (const Protocol p : {Protocol::kHttp11, Protocol::kHttp2}) {
      const CurlReply r = curl(p, server.Url("/next"));
      EXPECT_EQ(r.status, 200) << r.output;
    }
  }
}

// The service hands over the pair it has already parsed and checked; the texts are then unused.
TEST(ServerTest, ServesAnAlreadyParsedPairAndRefusesAMismatchedOne) {
  // Parses the PEM texts into X509 and EVP_PKEY objects and leaves cert_pem and key_pem empty. A
  // working server therefore proves that the parsed pair was used.
  const auto parse = [](const std::string& cert_pem, const std::string& key_pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
        BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
        BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
    Options options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.cert = std::shared_ptr<X509>(
        PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), X509_free);
    options.key = std::shared_ptr<EVP_PKEY>(
        PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    return options;
  };

  auto created = Server::Create(parse(keys().cert_pem, keys().key_pem), [](Request&) {
    return Response{200, {}, "parsed"};
  });
  ASSERT_TRUE(created.has_value()) << created.error().text();
  auto& server = *created.value();
  ASSERT_TRUE(server.Listen());
  // Serve's status is ignored here; Stop ends the call before the join.
  std::thread serving([&] { (void)server.Serve(); });
  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/";
  for (const Protocol p : {Protocol::kHttp11, Protocol::kHttp2}) {
    const CurlReply r = curl(p, url);
    EXPECT_EQ(r.status, 200) << r.output;
    EXPECT_EQ(r.body, "parsed");
  }
  server.Stop();
  serving.join();

  // A second self-signed pair supplies a key that does not belong to the certificate.
  const testing::KeyPair other = testing::MakeSelfSigned();
  const auto mismatched =
      Server::Create(parse(keys().cert_pem, other.key_pem), [](Request&) { return Response{}; });
  ASSERT_FALSE(mismatched.has_value());
  // rfind at position 0 tests for a prefix, so the mismatch must be reported under "tls: private
  // key".
  EXPECT_EQ(mismatched.error().text().rfind("tls: private key", 0), 0u)
      << mismatched.error().text();
}

// Each case must fail in Create, with a message that starts "tls: " and carries more than 12
// further characters of detail.
TEST(ServerTest, InvalidCertificateOrKeyIsAnError) {
  const testing::KeyPair other = testing::MakeSelfSigned();
  const struct {
    std::string_view name;
    std::string cert, key;
  } kCases[] = {
      {"no certificate", "", keys().key_pem},
      {"garbage certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       keys().key_pem},
      {"garbage key", keys().cert_pem, "not a key"},
      {"key of another certificate", keys().cert_pem, other.key_pem},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.cert_pem = c.cert;
    options.key_pem = c.key;
    const auto created = Server::Create(options, [](Request&) { return Response{}; });
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().text().rfind("tls: ", 0), 0u) << created.error().text();
    EXPECT_GT(created.error().text().size(), std::string_view("tls: ").size() + 12);
  }
}

// Listening on "localhost" must bind an IPv4 address reachable at 127.0.0.1. A second server
// asking for the same port must then fail in Listen, naming the address and the system's "in use"
// text.
TEST(ServerTest, ListenBindsTheFirstIPv4AddressAndReportsABusyPort) {
  Options options;
  options.host = "localhost";
  options.port = 0;
  options.cert_pem = keys().cert_pem;
  options.key_pem = keys().key_pem;
  auto first = Server::Create(options, [](Request&) { return Response{}; });
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first.value()->Listen());
  const std::uint16_t port = first.value()->Port();
  ASSERT_NE(port, 0);
  RawClient probe(port, nullptr);  // connects to 127.0.0.1
  EXPECT_TRUE(probe.ok());
  probe.Close();

  options.host = "127.0.0.1";
  options.port = port;
  auto second = Server::Create(options, [](Request&) { return Response{}; });
  // Create succeeds; the clash shows up only in Listen.
  ASSERT_TRUE(second.has_value());
  const auto st = second.value()->Listen();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_NE(st.error().text().find("in use"), std::string::npos) << st.error().text();
}

// The listener is opened before the server exists, so curl's connection waits in the backlog. Once
// the server adopts the descriptor, that waiting connection is served on the same port.
TEST(ServerTest, AClientThatComesWhileTheServerIsSetUpWaitsAndIsServed) {
  auto listener = Listener::Open("127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  const std::uint16_t port = listener->Port();
  ASSERT_NE(port, 0);
  auto reply = std::async(std::launch::async, [port] {
    return curl(Protocol::kHttp2, "https://127.0.0.1:" + std::to_string(port) + "/early");
  });
  // curl has connected and sent its hello by now; nothing answers it yet.
  ASSERT_EQ(reply.wait_for(300ms), std::future_status::timeout);

  // No host or port is set, because Listen(listener) serves on the listener's socket instead.
  Options options;
  options.cert_pem = keys().cert_pem;
  options.key_pem = keys().key_pem;
  auto created = Server::Create(std::move(options), [](Request& r) {
    Response res;
    res.body = "served " + r.path;
    return res;
  });
  ASSERT_TRUE(created.has_value()) << created.error().text();
  Server& server = *created.value();
  ASSERT_TRUE(server.Listen(std::move(*listener)));
  // The adopted socket keeps the port that Open bound.
  EXPECT_EQ(server.Port(), port);
  util::Status served;
  std::thread serving([&] { served = server.Serve(); });
  const CurlReply r = reply.get();
  server.Stop();
  serving.join();
  EXPECT_EQ(r.exit, 0) << r.output;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "served /early");
  // A Serve ended by Stop returns success.
  EXPECT_TRUE(served) << served.error().text();
}

}  // namespace
}  // namespace qv::https
