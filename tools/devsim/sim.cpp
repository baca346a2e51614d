/*
 * Runs one listening socket and one accept thread per service of the role, plus one thread per
 * accepted connection. Start binds every port before any acceptor starts. AcceptLoop hands each
 * connection to Serve, which answers according to the service kind and then reports a
 * ConnectionEvent through on_closed. Every wait goes through WaitFor, which polls in short slices
 * and rechecks the shared stop_ flag. next_seq_ is shared by all listeners, so sequence numbers
 * run across ports. Stop sets that flag, then joins each acceptor and after it that acceptor's
 * connection threads.
 */
#include "tools/devsim/sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <string_view>

namespace qv::devsim {
namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into short slices so that a stop request is seen within one slice.
constexpr int kSliceMs = 100;
// Limits on one connection: at most 64 live connection threads per port, a 16 KiB HTTP request
// head and a 64 MiB print job. The time limits bound how long a silent client can keep its thread.
constexpr std::size_t kMaxConnectionsPerPort = 64;
constexpr std::size_t kMaxRequestHead = 16 * 1024;
constexpr std::size_t kMaxJobBytes = 64 * 1024 * 1024;
constexpr auto kRequestHeadLimit = std::chrono::seconds(5);
constexpr auto kLingerLimit = std::chrono::seconds(5);
constexpr auto kJobIdleLimit = std::chrono::seconds(60);

// Owns one descriptor and closes it when reset or destroyed. Copying is deleted, so no descriptor
// is closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string ErrnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Waits until fd is ready for `events`; false on stop, deadline or error.
bool WaitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool>& stop) {
  // Each poll waits at most kSliceMs: with 350 ms left, the polls wait 100, 100, 100, then 50.
  // EINTR retries. POLLERR and POLLHUP also count as ready, which leaves the following recv or
  // send to see the error.
  while (!stop.load()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kSliceMs)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

// Reads what is there: >0 bytes, 0 at the end of the stream, <0 on error, stop or deadline.
ssize_t ReadSome(int fd, char* buf, std::size_t size, Clock::time_point deadline,
                 const std::atomic<bool>& stop) {
  // The socket is nonblocking, so a recv after a ready poll returns data, 0 at end of stream, or
  // an error, and never blocks.
  if (!WaitFor(fd, POLLIN, deadline, stop)) return -1;
  ssize_t n;
  do {
    n = ::recv(fd, buf, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool WriteAll(int fd, std::string_view data, Clock::time_point deadline,
              const std::atomic<bool>& stop) {
  while (!data.empty()) {
    if (!WaitFor(fd, POLLOUT, deadline, stop)) return false;
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error, where SIGPIPE would
    // otherwise end the process. A partial send just advances the view.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Ends our side and waits for the client's, so that closing never resets a reply still in flight.
std::size_t Linger(int fd, const std::atomic<bool>& stop) {
  ::shutdown(fd, SHUT_WR);
  // Returns how many bytes the client sent after our shutdown, counted until it closes, the
  // deadline passes or stop is set. The bytes are counted and not kept.
  const auto deadline = Clock::now() + kLingerLimit;
  std::size_t total = 0;
  char buf[4096];
  for (ssize_t n; (n = ReadSome(fd, buf, sizeof buf, deadline, stop)) > 0;) {
    total += static_cast<std::size_t>(n);
  }
  return total;
}

// For status "404 Not Found" with one header, this gives "HTTP/1.1 404 Not Found", that header,
// Content-Length, "Connection: close", a blank line and then the body. Content-Length is computed
// here, so roles never set it.
std::string HttpReply(const Service& s) {
  std::string reply = "HTTP/1.1 " + s.status + "\r\n";
  for (const auto& [name, value] : s.headers) reply += name + ": " + value + "\r\n";
  reply += "Content-Length: " + std::to_string(s.body.size()) + "\r\nConnection: close\r\n\r\n";
  reply += s.body;
  return reply;
}

// A job appears under its final name only once it is complete, so readers never see half of it.
std::string WriteJob(const std::string& dir, std::uint64_t seq, std::string_view data) {
  char name[32];
  // Zero-padded to six digits: seq 42 gives job-000042.bin, so names sort in acceptance order up
  // to 999999.
  std::snprintf(name, sizeof name, "job-%06llu.bin", static_cast<unsigned long long>(seq));
  const std::string path = dir + "/" + name;
  const std::string part = path + ".part";
  std::FILE* f = std::fopen(part.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "devsim: %s\n", ErrnoText("cannot create " + part).c_str());
    return "";
  }
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose is checked even after a short write. On any failure the .part file is removed and an
  // empty path is returned, which leaves the event without a job.
  if (std::fclose(f) != 0 || !ok || std::rename(part.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "devsim: %s\n", ErrnoText("cannot write " + path).c_str());
    std::remove(part.c_str());
    return "";
  }
  return path;
}

}  // namespace

// One per service: its socket, its acceptor thread and the connection threads that acceptor
// started. service points into role_.services, which must stay unchanged while listeners exist.
struct Simulator::Listener {
  struct Handler {
    std::thread thread;
    // Set by the connection thread as its last step, so the acceptor can join it without blocking.
    std::atomic<bool> done{false};
  };
  const Service* service = nullptr;
  Fd fd;
  std::uint16_t port = 0;
  std::thread acceptor;
  std::list<Handler> handlers;  // touched only by the acceptor, and by Stop once it has ended
};

Simulator::Simulator(Role role, SimOptions options)
    : role_(std::move(role)), options_(std::move(options)) {}

Simulator::~Simulator() { Stop(); }

std::optional<std::string> Simulator::Start() {
  in_addr addr{};
  if (::inet_pton(AF_INET, options_.address.c_str(), &addr) != 1) {
    return "not an IPv4 address: " + options_.address;
  }
  // Listeners gather in a local vector, so an early return destroys them and closes every socket
  // bound so far. They move into listeners_ only once all are bound.
  std::vector<std::unique_ptr<Listener>> bound;
  for (const Service& service : role_.services) {
    auto l = std::make_unique<Listener>();
    l->service = &service;
    l->fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (l->fd.get() < 0) return ErrnoText("socket");
    const int one = 1;
    ::setsockopt(l->fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(service.port);
    const std::string where = options_.address + ":" + std::to_string(service.port);
    if (::bind(l->fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      return ErrnoText("bind " + where);
    }
    if (::listen(l->fd.get(), 128) != 0) return ErrnoText("listen " + where);
    socklen_t len = sizeof sa;
    ::getsockname(l->fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    l->port = ntohs(sa.sin_port);
    bound.push_back(std::move(l));
  }
  listeners_ = std::move(bound);
  for (auto& l : listeners_) {
    Listener& listener = *l;
    // Acceptors start only after listeners_ is final. Each holds a reference to its Listener,
    // which the unique_ptr keeps at a fixed address.
    listener.acceptor = std::thread([this, &listener] { AcceptLoop(listener); });
  }
  return std::nullopt;
}

void Simulator::Stop() {
  // Setting the flag first lets every WaitFor loop see it within one slice. Each acceptor is
  // joined before its handler list is walked, since only the acceptor touches that list. A second
  // call, as from the destructor, finds nothing joinable and no handlers left.
  stop_.store(true);
  for (auto& l : listeners_) {
    if (l->acceptor.joinable()) l->acceptor.join();
    for (auto& h : l->handlers) h.thread.join();
    l->handlers.clear();
    l->fd.Reset();
  }
}

std::uint16_t Simulator::BoundPort(std::size_t index) const { return listeners_.at(index)->port; }

void Simulator::AcceptLoop(Listener& listener) {
  while (!stop_.load()) {
    // The one-second deadline only bounds this loop; WaitFor still wakes every slice to check
    // stop_.
    if (!WaitFor(listener.fd.get(), POLLIN, Clock::now() + std::chrono::seconds(1), stop_)) {
      continue;
    }
    // Finished connection threads are joined and dropped before each accept, so the per-port count
    // covers live connections only.
    listener.handlers.remove_if([](Listener::Handler& h) {
      if (!h.done.load()) return false;
      h.thread.join();
      return true;
    });
    const int raw = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // On a nonblocking socket, a connection that is already gone yields an error, and the loop
    // goes back to waiting.
    if (raw < 0) continue;
    // The number is taken even for a refused connection, so refused connections leave gaps in the
    // sequence that on_closed sees.
    const std::uint64_t seq = next_seq_++;
    if (listener.handlers.size() >= kMaxConnectionsPerPort) {
      ::close(raw);  // a flood is refused rather than queued without bound
      continue;
    }
    // std::list keeps h at a fixed address while other elements are added or removed, so the
    // thread can hold a reference to it.
    auto& h = listener.handlers.emplace_back();
    h.thread = std::thread([this, &listener, &h, raw, seq] {
      Serve(*listener.service, raw, seq);
      h.done.store(true);
    });
  }
}

void Simulator::Serve(const Service& service, int raw, std::uint64_t seq) {
  Fd fd(raw);
  ConnectionEvent event;
  event.port = service.port;
  event.seq = seq;
  char buf[8192];
  switch (service.kind) {
    case ServiceKind::kHttp: {
      std::string head;
      const auto deadline = Clock::now() + kRequestHeadLimit;
      // Reads until the blank line that ends the head, the 16 KiB limit, or 5 seconds in total. A
      // head without that blank line gets no reply.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
        const ssize_t n = ReadSome(fd.get(), buf, sizeof buf, deadline, stop_);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      event.bytes_received = head.size();
      if (head.find("\r\n\r\n") != std::string::npos) {
        WriteAll(fd.get(), HttpReply(service), Clock::now() + kLingerLimit, stop_);
        // The count is the head as read, which may include bytes past the blank line, plus
        // whatever arrives during the linger.
        event.bytes_received += Linger(fd.get(), stop_);
      }
      break;
    }
    case ServiceKind::kBanner:
      WriteAll(fd.get(), service.banner, Clock::now() + kLingerLimit, stop_);
      event.bytes_received = Linger(fd.get(), stop_);
      break;
    case ServiceKind::kRecord: {
      std::string job;
      for (;;) {
        // The idle deadline restarts with each read, so a job may take any time as long as no gap
        // exceeds 60 seconds.
        const ssize_t n = ReadSome(fd.get(), buf, sizeof buf, Clock::now() + kJobIdleLimit, stop_);
        if (n <= 0) break;
        event.bytes_received += static_cast<std::size_t>(n);
        // Past 64 MiB, reading stops and the job keeps what came before; bytes_received still
        // includes the chunk that went over.
        if (job.size() + static_cast<std::size_t>(n) > kMaxJobBytes) break;
        job.append(buf, static_cast<std::size_t>(n));
      }
      // A connection that sent nothing (the discovery probe) is not a job.
      if (!job.empty() && !options_.record_dir.empty()) {
        event.record_path = WriteJob(options_.record_dir, seq, job);
      }
      break;
    }
  }
  // The socket is closed before on_closed runs, so whatever handles the event sees the connection
  // already gone.
  fd.Reset();
  if (options_.on_closed) options_.on_closed(event);
}

}  // namespace qv::devsim
