/*
 * Tests Get against loopback ScriptedServers: the ways a body is framed and how a short or
 * non-HTTP reply fails, how redirect locations resolve and which server gets the follow-up
 * request, and failures from non-http schemes, unparsable URLs and the overall time limit.
 */
#include "server/pkg/httpget/httpget.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/pkg/httpget/test_support.h"
#include "server/pkg/netdial/netdial.h"

namespace qv::httpget {
namespace {

using namespace std::chrono_literals;

using testing::Answer;
using testing::ScriptedServer;
using testing::SendAll;

// The body read size exceeds every scripted body here; five seconds leaves loopback calls far from
// the deadline.
const Limits kLimits{.overall = 5000ms, .maxRedirects = 10, .bodyReadSize = 10240};

// The huge Content-Length case passes because the body limit is lifted and only the first read of
// the body is returned, here "start".
TEST(GetTest, BodyRead) {
  const struct {
    const char* name;
    std::string reply;
    std::optional<std::string> want_body;  // nothing: the call fails
  } kCases[] = {
      {"length-delimited", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"chunked, decoded",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"delimited by the close", "HTTP/1.0 200 OK\r\n\r\nuntil close", "until close"},
      {"announced size beyond any sane body",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nstart", "start"},
      {"closed before the announced body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       std::nullopt},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", std::nullopt},
      {"interim reply skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server and port, so no connection state carries over between cases.
    ScriptedServer server(Answer(c.reply));
    auto reply = Get(server.URL(), kLimits);
    ASSERT_EQ(reply.has_value(), c.want_body.has_value()) << (reply ? "" : reply.error().text());
    if (reply) {
      EXPECT_EQ(reply.value().body, *c.want_body);
    }
  }
}

TEST(GetTest, RedirectTargets) {
  // `other` echoes the request text as the body, so a reply's body starts with the request line
  // and Host of the request it received.
  ScriptedServer other([](int fd, const std::string& request) {
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(request.size()) +
                    "\r\n\r\n" + request);
  });
  const std::string other_host = "127.0.0.1:" + std::to_string(other.Port());
  const struct {
    const char* name;
    std::string first_reply;
    std::optional<std::string> want_request_line;  // of the second request, on `other` or `first`
    bool on_other;
    unsigned want_status;  // when no second request is made
  } kCases[] = {
      {"absolute, to another host and port",
       "HTTP/1.1 302 Found\r\nLocation: http://" + other_host + "/x?a=1#frag\r\n\r\n",
       "GET /x?a=1 HTTP/1.1\r\nHost: " + other_host, true, 200},
      {"absolute, to a host name",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: http://localhost:" +
           std::to_string(other.Port()) + "/n\r\n\r\n",
       "GET /n HTTP/1.1\r\nHost: localhost:" + std::to_string(other.Port()), true, 200},
      {"relative, dot segments resolved",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: b/../c\r\n\r\n", "GET /dir/c HTTP/1.1", false,
       200},
      {"scheme-relative",
       "HTTP/1.1 308 Permanent Redirect\r\nLocation: //" + other_host + "\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: " + other_host, true, 200},
      {"3xx without Location is the final reply",
       "HTTP/1.1 303 See Other\r\nContent-Length: 0\r\n\r\n", std::nullopt, false, 303},
      {"300 is not followed",
       "HTTP/1.1 300 Multiple Choices\r\nLocation: /y\r\nContent-Length: 0\r\n\r\n", std::nullopt,
       false, 300},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // `other` is shared by all cases, so its requests are counted as a difference from before the
    // case.
    const std::size_t other_before = other.Requests().size();
    ScriptedServer first([&](int fd, const std::string& request) {
      // Only the first request, for /dir/a, gets the scripted reply; any later request is echoed,
      // so "b/../c" resolved against /dir/a reaches this same server as /dir/c.
      if (request.starts_with("GET /dir/a ")) return SendAll(fd, c.first_reply);
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(request.size()) +
                      "\r\n\r\n" + request);
    });
    auto reply = Get(first.URL("/dir/a"), kLimits);
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    // Cases with no follow-up request: a 303 without Location and a 300 are final replies, and the
    // first server must have seen one request only.
    if (!c.want_request_line) {
      EXPECT_EQ(reply.value().status, c.want_status);
      EXPECT_EQ(first.Requests().size(), 1u);
      continue;
    }
    EXPECT_EQ(reply.value().status, 200u);
    EXPECT_TRUE(reply.value().body.starts_with(*c.want_request_line)) << reply.value().body;
    EXPECT_EQ(other.Requests().size() - other_before, c.on_other ? 1u : 0u);
  }
}

TEST(GetTest, Failures) {
  // A redirect to https fails as an unsupported protocol, as does an https URL given directly, and
  // "not a url" fails parsing.
  ScriptedServer to_https(Answer("HTTP/1.1 301 Moved\r\nLocation: https://127.0.0.1/\r\n\r\n"));
  EXPECT_FALSE(Get(to_https.URL(), kLimits).has_value());
  EXPECT_FALSE(Get("https://127.0.0.1/", kLimits).has_value());
  EXPECT_FALSE(Get("not a url", kLimits).has_value());

  // Accepts and never answers: the overall limit ends the call, and the closed connection ends the
  // server's wait.
  ScriptedServer silent([](int fd, const std::string&) {
    char buf[16];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  // With 200 ms overall and a server that never answers, the header read hits the deadline and the
  // call fails.
  auto reply = Get(silent.URL(), {.overall = 200ms, .maxRedirects = 10, .bodyReadSize = 16});
  ASSERT_FALSE(reply.has_value());
}

}  // namespace
}  // namespace qv::httpget
