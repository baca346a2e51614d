/*
 * Tests the device simulator end to end by starting a named role with every service on a
 * kernel-chosen loopback port, then talking to it over real TCP sockets. Each test gets a fresh
 * temporary directory as the record directory, which is removed in TearDown. The simulator's
 * on_closed callback feeds an Events collector, so a test can wait until its connections are
 * finished before it checks the recorded files. The socket helpers set a 5 s receive limit, so a
 * silent simulator fails a test instead of hanging it.
 */
#include "tools/devsim/sim.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>

namespace qv::devsim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A connect failure is only a non-fatal expectation, so the descriptor is returned anyway and the
// later sends or reads report the failure.
int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};  // no test may hang on a simulator that fails to answer
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

void Send(int fd, std::string_view data) {
  // MSG_NOSIGNAL keeps a send to a peer that has already closed from raising SIGPIPE and killing
  // the test process.
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Everything up to the server's end of stream; a read error (the 5 s limit) fails the test.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A zero-byte read is the server's orderly close, which ends the job.
    if (n == 0) return out;
    if (n < 0) {
      ADD_FAILURE() << "no end of stream from the simulator";
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Collects connection events and lets the test wait, with a time limit, for a number of them.
class Events {
 public:
  void Add(const ConnectionEvent& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Returns false if fewer than n events arrive within 5 s. The predicate also covers events added
  // before the wait began, as well as spurious wakeups.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return events_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ConnectionEvent> events_;
};

// Port 0 lets the kernel pick a free port for each service, so tests never collide on fixed ports.
// The real ports are read back with BoundPort.
Role OnPortZero(Role role) {
  for (auto& s : role.services) s.port = 0;
  return role;
}

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created directory's path.
    char tmpl[] = "/tmp/devsim_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Simulator> StartRole(std::string_view name, RoleOptions role_options = {}) {
    auto role = MakeRole(name, role_options);
    EXPECT_TRUE(role.has_value());
    SimOptions options;
    options.address = "127.0.0.1";
    options.record_dir = dir_.string();
    options.on_closed = [this](const ConnectionEvent& e) { events_.Add(e); };
    auto sim = std::make_unique<Simulator>(OnPortZero(*role), std::move(options));
    const auto error = sim->Start();
    // The streamed *error is evaluated only when the expectation fails, that is, only when error
    // holds a value.
    EXPECT_FALSE(error.has_value()) << *error;
    return sim;
  }

  fs::path dir_;
  Events events_;
};

TEST_F(SimulatorTest, PrintPortKeepsEachConnectionAsOneWholeJob) {
  auto sim = StartRole("telnet-refuse");
  const std::uint16_t port = sim->BoundPort(0);
  const int a = Connect(port);
  const int b = Connect(port);
  // This third connection sends nothing, but its close still counts as one of the three awaited
  // events.
  const int probe = Connect(port);
  Send(a, "first-");
  Send(b, std::string(100000, 'b'));  // several reads' worth
  Send(a, "job");
  ::close(probe);
  ::close(b);
  ::close(a);
  // Waiting for all three close events ensures every recording is written before the directory is
  // listed.
  ASSERT_TRUE(events_.WaitFor(3));

  // A multiset is used because directory iteration order is unspecified.
  std::multiset<std::string> jobs;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().extension(), ".bin") << entry.path();
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    jobs.insert(content.str());
  }
  // The connection that sent nothing leaves no file.
  EXPECT_EQ(jobs, (std::multiset<std::string>{"first-job", std::string(100000, 'b')}));
}

TEST_F(SimulatorTest, HttpAnswersOnceTheRequestHeadIsComplete) {
  auto sim = StartRole("web404");
  const int fd = Connect(sim->BoundPort(0));
  // The request head is split across two sends, so the reply must wait for the final blank line.
  Send(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  Send(fd, "\r\n");
  const std::string reply = ReadToEnd(fd);
  ::close(fd);
  const auto split = reply.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << reply;
  EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply;
  const std::string body = reply.substr(split + 4);
  // The declared Content-Length must equal the number of bytes after the blank line, e.g. a 9-byte
  // body needs "Content-Length: 9".
  EXPECT_NE(reply.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos)
      << reply;
  EXPECT_FALSE(body.empty());
}

TEST_F(SimulatorTest, TelnetBannerCarriesTheModelAndEndsWithoutInput) {
  auto sim = StartRole("star", RoleOptions{"TSP654"});
  const int fd = Connect(sim->BoundPort(0));
  const std::string banner = ReadToEnd(fd);  // the client sends nothing, as the service does
  ::close(fd);
  EXPECT_NE(banner.find("Star Micronics"), std::string::npos);
  EXPECT_NE(banner.find("\r\nDevice Model : TSP654\r\n"), std::string::npos) << banner;
}

TEST_F(SimulatorTest, StopEndsConnectionsThatStayOpen) {
  auto sim = StartRole("star");
  const int held = Connect(sim->BoundPort(1));  // the print port waits a minute for data
  Send(held, "partial");
  // Stop runs on another thread, so a hang shows up as a 3 s timeout rather than a blocked test.
  // If Stop never returns, the future's destructor still blocks.
  auto stopped = std::async(std::launch::async, [&] { sim->Stop(); });
  EXPECT_EQ(stopped.wait_for(3s), std::future_status::ready);
  ::close(held);
}

}  // namespace
}  // namespace qv::devsim
