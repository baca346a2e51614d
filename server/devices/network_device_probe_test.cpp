/*
 * Tests the network probe through fake tools, and the real HTTP probe against a scripted local
 * server. FakeNetwork answers each tool from fixed facts and records every call as text, so a case
 * checks both which steps ran, in what order, and which facts landed on the probe. The retry test
 * drives retryWithRandomInterval with its own scripted draws to check each wait. The HTTP tests
 * serve raw responses and check status handling, case-blind field lookup, the request sent, the
 * body read limit and the redirect limit.
 */
#include "server/devices/network_device_probe.h"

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

namespace qv::devices {
namespace {

using httpget::testing::Respond;
using httpget::testing::ScriptedServer;

using namespace std::chrono_literals;

// What a probe asked of its tools, in order.
struct Recorder {
  // Locked around each append so calls made from different threads cannot interleave inside the
  // vector.
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
};

// Tools that answer from fixed facts and record every use.
struct FakeNetwork {
  std::string mac;
  std::optional<httpProbeReply> http;
  bool print_port_open = false;
  // The index is min(attempt count, size - 1): with one refusal listed, all five telnet attempts
  // of the retry get that same refusal.
  std::vector<util::Result<std::string>> telnet_answers;  // one per attempt; the last repeats
  Recorder rec;
  std::vector<std::chrono::milliseconds> waits;
  int telnet_calls = 0;

  // The returned lambdas hold this pointer, so the fake must stay alive and at the same place
  // while the tools are in use.
  networkTools Tools() {
    return networkTools{
        .lookupMACAddress =
            [this](std::string_view ip) {
              rec.Add("mac " + std::string(ip));
              return mac;
            },
        .httpGet =
            [this](const std::string& url) {
              rec.Add("get " + url);
              return http;
            },
        .canConnect =
            [this](std::string_view ip, std::uint16_t port, std::chrono::milliseconds limit) {
              rec.Add("connect " + std::string(ip) + ":" + std::to_string(port) + " " +
                      std::to_string(limit.count()) + "ms");
              // Only port 9100 can report open, so a probe that asked any other port would see it
              // closed.
              return port == kRawPrintPort && print_port_open;
            },
        .readTelnetData = [this](std::string_view ip,
                                 std::size_t size) -> util::Result<std::string> {
          rec.Add("telnet " + std::string(ip) + " " + std::to_string(size));
          const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(telnet_calls++),
                                                      telnet_answers.size() - 1);
          return telnet_answers[i];
        },
        .isTerminalListeningAtIP = [](std::string_view) { return false; },
        .sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); },
        .randomIntn = [](int n) { return n - 1; },
    };
  }
};

networkDeviceProbe ProbeOf(const char* ip) {
  networkDeviceProbe p;
  // Parse's result is dereferenced unchecked; only well-formed dotted addresses are passed in.
  p.ip = *ipscan::IPv4::Parse(ip);
  return p;
}

TEST(RetryWithRandomIntervalTest, RetriesOnlyRefusals) {
  // Only the "connection refused" text makes an error retryable; the time-out text must end the
  // loop after one attempt.
  const util::Error refused("dial tcp 10.0.0.5:23: connect: connection refused");
  const util::Error timeout("dial tcp 10.0.0.5:23: i/o timeout");
  const struct {
    const char* name;
    std::vector<util::Status> outcomes;  // per attempt
    int want_attempts;
    std::vector<std::chrono::milliseconds> want_waits;
  } kCases[] = {
      {"success at once", {util::Ok()}, 1, {}},
      {"time-out is not retried", {timeout}, 1, {}},
      {"refused then success", {refused, refused, util::Ok()}, 3, {1000ms, 1499ms}},
      {"refused then another error", {refused, timeout}, 2, {1000ms}},
      {"refused five times: five waits, the last after the fifth attempt",
       {refused, refused, refused, refused, refused, util::Ok()},
       5,
       {1000ms, 1499ms, 1001ms, 1500ms, 2499ms}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    std::vector<std::chrono::milliseconds> waits;
    // Draws 0, 499, 1, 500, 1499: the bounds of the range and values between.
    const std::vector<int> draws = {0, 499, 1, 500, 1499};
    std::vector<int> asked_n;
    // Each case lists at least as many outcomes as the attempts it expects; the five-refusal case
    // lists a sixth Ok that the loop never reaches, because five attempts is the limit.
    retryWithRandomInterval([&] { return c.outcomes[static_cast<std::size_t>(attempts++)]; },
                            [&](std::chrono::milliseconds d) { waits.push_back(d); },
                            [&](int n) {
                              asked_n.push_back(n);
                              return draws[asked_n.size() - 1];
                            });
    EXPECT_EQ(attempts, c.want_attempts);
    EXPECT_EQ(waits, c.want_waits);
    // Every draw asks for n = 1500, so the added part of a wait lies in 0..1499 ms.
    for (int n : asked_n) EXPECT_EQ(n, 1500);
  }
}

TEST(NetworkDeviceProbeTest, StepsAndFacts) {
  const util::Error refused("dial tcp 192.168.1.10:23: connect: connection refused");
  httpProbeReply page{"<title>Zebra</title>", {{"server", "ZBR"}}};
  // In the first case the telnet error is never read, since the closed print port skips telnet; in
  // the last, one refusal repeated gives five telnet calls and leaves isTelnetServer false and
  // telnetHeader empty.
  const struct {
    const char* name;
    std::string mac;
    std::optional<httpProbeReply> http;
    bool print_port_open;
    std::vector<util::Result<std::string>> telnet;
    std::vector<std::string> want_calls;
    networkDeviceProbe want;
  } kCases[] = {
      {"nothing answers; no MAC gives the dotted id",
       "",
       std::nullopt,
       false,
       {util::Error("unused")},
       {"mac 192.168.1.10", "get http://192.168.1.10", "connect 192.168.1.10:9100 500ms"},
       {.id = "192.168.1.10"}},
      {"web server only: telnet never asked",
       "00:1b:63:84:45:e6",
       page,
       false,
       {std::string("Star Micronics")},
       {"mac 192.168.1.10", "get http://192.168.1.10", "connect 192.168.1.10:9100 500ms"},
       {.id = "00:1b:63:84:45:e6",
        .macAddress = "00:1b:63:84:45:e6",
        .isHTTPServer = true,
        .httpResponseBody = page.body,
        .httpResponseHeader = page.header}},
      {"print port open: banner read",
       "",
       std::nullopt,
       true,
       {std::string("Star Micronics\0\0", 16)},
       {"mac 192.168.1.10", "get http://192.168.1.10", "connect 192.168.1.10:9100 500ms",
        "telnet 192.168.1.10 1024"},
       {.id = "192.168.1.10",
        .isRawPrintServer = true,
        .isTelnetServer = true,
        .telnetHeader = std::string("Star Micronics\0\0", 16)}},
      {"print port open, telnet refused every time",
       "",
       std::nullopt,
       true,
       {refused},
       {"mac 192.168.1.10", "get http://192.168.1.10", "connect 192.168.1.10:9100 500ms",
        "telnet 192.168.1.10 1024", "telnet 192.168.1.10 1024", "telnet 192.168.1.10 1024",
        "telnet 192.168.1.10 1024", "telnet 192.168.1.10 1024"},
       {.id = "192.168.1.10", .isRawPrintServer = true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeNetwork net;
    net.mac = c.mac;
    net.http = c.http;
    net.print_port_open = c.print_port_open;
    net.telnet_answers = c.telnet;
    networkDeviceProbe probe = ProbeOf("192.168.1.10");
    // The tools come from the fake, so the recorded calls show the step order: MAC, GET, connect
    // to the print port, then telnet.
    probe.run(net.Tools());
    EXPECT_EQ(net.rec.calls, c.want_calls);
    EXPECT_EQ(probe.id, c.want.id);
    EXPECT_EQ(probe.macAddress, c.want.macAddress);
    EXPECT_EQ(probe.isHTTPServer, c.want.isHTTPServer);
    EXPECT_EQ(probe.isRawPrintServer, c.want.isRawPrintServer);
    EXPECT_EQ(probe.isTelnetServer, c.want.isTelnetServer);
    // Compared byte for byte: the third case builds its banner with an explicit length of 16 so
    // the two trailing NULs are kept and expected in the stored header.
    EXPECT_EQ(probe.telnetHeader, c.want.telnetHeader);
    EXPECT_EQ(probe.httpResponseBody, c.want.httpResponseBody);
    // No reply must leave the optional empty, which is not the same as an empty field map.
    EXPECT_EQ(probe.httpResponseHeader, c.want.httpResponseHeader);
  }
}

TEST(NetworkDeviceProbeTest, TextForm) {
  EXPECT_EQ(ProbeOf("10.0.0.7").String(), "networkDeviceProbe {ip: 10.0.0.7}");
}

std::string Response(const std::string& status, const std::string& fields,
                     const std::string& body) {
  // Content-Length is taken from the body so the client reads exactly that body; each field must
  // end in \r\n, and the added \r\n ends the head.
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + fields + "\r\n" + body;
}

TEST(HTTPProbeGetTest, AnyStatusCountsAndFieldNamesIgnoreCase) {
  ScriptedServer server(Respond([](const std::string&) {
    return Response("404 Not Found", "sErVeR: EpsonNet\r\nX-Multi: a\r\nX-Multi: b\r\n",
                    "no such page");
  }));
  auto reply = httpProbeGet(server.URL());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "no such page");
  // Looking up "Server" finds the field sent as "sErVeR" because the multimap orders names without
  // regard to case.
  const auto server_field = reply->header.find("Server");
  ASSERT_NE(server_field, reply->header.end());
  EXPECT_EQ(server_field->second, "EpsonNet");
  // Both X-Multi values are kept, in the order the server sent them.
  const auto [first, last] = reply->header.equal_range("x-multi");
  ASSERT_EQ(std::distance(first, last), 2);
  EXPECT_EQ(first->second, "a");
  EXPECT_EQ(std::next(first)->second, "b");

  // The request carries nothing of ours: only the Host that HTTP/1.1 requires.
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> names;
  // Walks the head from its second line: each line's name runs up to its colon, and the empty line
  // that ends the head stops the walk.
  for (std::size_t pos = requests[0].find("\r\n") + 2; pos < requests[0].size();) {
    const std::size_t end = requests[0].find("\r\n", pos);
    if (end == pos) break;
    names.push_back(requests[0].substr(pos, requests[0].find(':', pos) - pos));
    pos = end + 2;
  }
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET / HTTP/1.1");
  EXPECT_EQ(names, (std::vector<std::string>{"Host"}));
}

TEST(HTTPProbeGetTest, OneReadOfAtMostTheBufferSize) {
  std::string big(30000, 'x');
  // Letters cycle a to z, so a body that skipped or reordered bytes would fail the prefix check.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ScriptedServer server(Respond([&](const std::string&) { return Response("200 OK", "", big); }));
  auto reply = httpProbeGet(server.URL());
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->body.empty());
  // The body is the first read, so its exact length depends on what had arrived; only non-empty,
  // at most 10240 bytes and a true prefix are required.
  EXPECT_LE(reply->body.size(), kHTTPBodyReadSize);
  EXPECT_EQ(reply->body, big.substr(0, reply->body.size()));
}

TEST(HTTPProbeGetTest, EmptyBodyStillCounts) {
  ScriptedServer server(
      Respond([](const std::string&) { return Response("204 No Content", "", ""); }));
  auto reply = httpProbeGet(server.URL());
  ASSERT_TRUE(reply.has_value());
  // A 204 with no body still gives a reply: an empty body is not a failed read.
  EXPECT_EQ(reply->body, "");
}

TEST(HTTPProbeGetTest, FollowsRedirectsAndKeepsTheFinalFields) {
  ScriptedServer server(Respond([](const std::string& request) {
    if (request.starts_with("GET / ")) {
      return Response("302 Found", "Location: /home\r\nX-First: 1\r\n", "moved");
    }
    return Response("200 OK", "Server: final\r\n", "home page");
  }));
  auto reply = httpProbeGet(server.URL());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "home page");
  // The fields of the 302 are dropped; only the final 200's fields are kept.
  EXPECT_EQ(reply->header.count("X-First"), 0u);
  EXPECT_EQ(reply->header.find("server")->second, "final");
}

TEST(HTTPProbeGetTest, RedirectLimit) {
  // /0 redirects to /1 and so on, ending at /<hops> with a page.
  const auto chain = [](int hops) {
    return [hops](const std::string& request) {
      // Reads the number after "GET /" (offset 5) up to the next space: "GET /3 HTTP/1.1" gives 3,
      // answered by a redirect to /4.
      const int at = std::stoi(request.substr(5, request.find(' ', 5) - 5));
      if (at >= hops) return Response("200 OK", "", "end");
      return Response("301 Moved Permanently", "Location: /" + std::to_string(at + 1) + "\r\n", "");
    };
  };
  // chain(10) needs exactly ten redirects, /0 to /10, which the limit allows; chain(11) needs
  // eleven and must fail.
  ScriptedServer ten(Respond(chain(10)));
  auto reply = httpProbeGet(ten.URL("/0"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "end");

  ScriptedServer eleven(Respond(chain(11)));
  EXPECT_FALSE(httpProbeGet(eleven.URL("/0")).has_value());
}

TEST(HTTPProbeGetTest, RefusedConnectionIsNoServer) {
  std::string url;
  {
    // The server closes when this scope ends, so the GET goes to a port no longer listening.
    ScriptedServer gone(Respond([](const std::string&) { return std::string(); }));
    url = gone.URL();
  }
  EXPECT_FALSE(httpProbeGet(url).has_value());
}

}  // namespace
}  // namespace qv::devices
