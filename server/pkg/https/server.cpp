/*
 * Runs the HTTPS server. Create builds the TLS context, one single-threaded io_context per I/O
 * thread (each with a work guard and a Dispatcher), and the Shared state holding the handler and
 * the worker pool. Listen adopts an already listening descriptor into an acceptor on the first
 * context, and Serve starts accepting and runs every context. Accepted sockets are spread
 * round-robin over the contexts, pass the TLS handshake, and go to the HTTP/2 or HTTP/1.1 session
 * chosen by ALPN. Handlers run as pool jobs that are handed back to their connection's context
 * through its Dispatcher, and a live-connection count reaching zero schedules a delayed heap trim.
 */
#include "server/pkg/https/server.h"

#include <arpa/inet.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/pkg/https/session.h"
#include "server/pkg/https/wire.h"

namespace qv::https {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// The protocols offered, best first, in ALPN wire form.
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// ALPN selection callback installed by Create. SSL_select_next_proto compares kAlpn with the
// client's list `in`. On a match, `out` and `outlen` name the chosen protocol, which the handshake
// handler later reads back with SSL_get0_alpn_selected.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  // Our order decides, so a client offering both gets HTTP/2.
  if (SSL_select_next_proto(&selected, outlen, kAlpn, sizeof kAlpn, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN, as HTTP/1.1
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// The texts of OpenSSL's queued errors, oldest first (the queue is emptied).
std::string takeTlsErrors() {
  std::string text;
  // ERR_get_error returns 0 once the queue is empty, which ends the loop. Each code becomes one
  // text cut to fit the 256-byte buffer.
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

// Accept failures that come from a passing shortage rather than a broken listener.
bool isTransient(const error_code& ec) {
  // Any error not listed here is final: OnAccept passes it to Fail, which stops the server and
  // makes Serve return it.
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec == net::error::connection_reset || ec == net::error::try_again ||
         ec == net::error::interrupted || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM;
}

// A handler that throws on an I/O thread (out of memory, say) costs its connection, not the
// thread: run() may be entered again at once.
void runContext(net::io_context& ctx) {
  // run() returns normally only when the context is stopped. An exception escaping a handler
  // leaves the context able to run again, so the loop reports it and re-enters.
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      detail::ReportFault(std::string("I/O thread: ") + e.what());
    }
  }
}

}  // namespace

namespace detail {

// fetch_sub returns the count before the decrement, so only the token taking it from 1 to 0 calls
// on_idle. With two connections, the first to close leaves 1 and calls nothing; the second makes
// the call.
ConnectionToken::~ConnectionToken() {
  if (shared_.live_connections.fetch_sub(1, std::memory_order_acq_rel) == 1) shared_.on_idle();
}

// When Work returns false the job is not handed back, so its Complete and Settle never run.
// Otherwise it goes to the dispatcher of its connection's context.
void HandlerJob::Run(std::shared_ptr<Job> self) {
  if (!Work()) return;
  dispatcher_.Return(std::static_pointer_cast<HandlerJob>(std::move(self)));
}

void Dispatcher::Submit(std::shared_ptr<HandlerJob> job) { pool_->Submit(std::move(job)); }

void Dispatcher::Submit(std::vector<WorkerPool::Task>& jobs) { pool_->Submit(jobs); }

// Called from worker threads. Only the call that finds done_ empty posts a Drain; jobs returned
// before that Drain swaps the list join the same batch, so three jobs finishing together cost one
// post.
void Dispatcher::Return(std::shared_ptr<HandlerJob> job) {
  bool first = false;
  {
    std::lock_guard lock(done_mu_);
    first = done_.empty();
    done_.push_back(std::move(job));
  }
  // The lambda holds only this, which relies on the Dispatcher outliving the handlers queued on
  // its context.
  if (first) net::post(context_, [this] { Drain(); });
}

// Called by the destructor after the pool has shut down. It drops jobs handed back but never
// drained, with whatever they hold, before the contexts are destroyed.
void Dispatcher::Clear() {
  draining_.clear();
  std::lock_guard lock(done_mu_);
  done_.clear();
}

// Runs on the context's thread. Swapping under the lock lets workers keep appending to done_ while
// this batch is processed without holding it.
void Dispatcher::Drain() {
  {
    std::lock_guard lock(done_mu_);
    draining_.swap(done_);
  }
  for (auto& job : draining_) job->Complete();
  // Every job's Complete in the batch runs before any job's Settle.
  for (auto& job : draining_) job->Settle();
  draining_.clear();
}

// Any exception from the handler is reported with the request's method and path and turned into a
// plain 500 reply, so the connection still gets an answer.
Response RunHandler(const Shared& shared, Request& request) {
  try {
    return shared.handler(request);
  } catch (const std::exception& e) {
    ReportFault("handler of " + request.method + " " + request.path + " failed: " + e.what());
  } catch (...) {
    ReportFault("handler of " + request.method + " " + request.path + " failed");
  }
  return BadRequest(500);
}

// A plain-text reply whose body repeats the status line: for example, 500 gives "500 " followed by
// ReasonPhrase(500).
Response BadRequest(int status) {
  Response res;
  res.status = status;
  res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  res.body = std::to_string(status) + " " + std::string(ReasonPhrase(status));
  return res;
}

}  // namespace detail

struct Server::Impl {
  Options options;
  std::shared_ptr<detail::Shared> shared;
  ssl::context tls{ssl::context::tls_server};
  // One per I/O thread, beside its context; they outlive the contexts' handlers.
  std::vector<std::unique_ptr<detail::Dispatcher>> dispatchers;
  // One io_context per I/O thread: a connection lives on one of them, so its socket, parser and
  // protocol session are only touched by that thread, which serves as the connection's strand.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  // Keep each run() from returning while its context has nothing queued. They are cleared in the
  // destructor just before the contexts.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> retry;
  // Fires a while after the last connection went, unless another came and went meanwhile: one
  // heap trim per quiet spell, not one per connection of a busy client.
  std::optional<net::steady_timer> idle;
  std::atomic<bool> closing{false};  // set before the contexts go: no more posting into them
  // Delay before retrying after a transient accept error; reset to 0 by any successful accept.
  std::chrono::milliseconds backoff{0};
  // Round-robin counter that picks the context for the next connection.
  std::size_t next = 0;
  std::string address;  // "127.0.0.1:10443", for messages

  std::mutex fatal_mu;  // guards fatal
  std::optional<util::Error> fatal;

  // Only one accept is outstanding at a time, because the next one is started from OnAccept. With
  // three contexts, connections go to contexts 0, 1, 2, 0, and so on. The new socket is bound to
  // context i, whose thread then runs that connection.
  void Accept() {
    const std::size_t i = next++ % contexts.size();
    acceptor->async_accept(*contexts[i],
                           [this, i](error_code ec, detail::TlsSocket::Socket socket) {
                             OnAccept(ec, std::move(socket), *dispatchers[i]);
                           });
  }

  void OnAccept(error_code ec, detail::TlsSocket::Socket socket, detail::Dispatcher& dispatcher) {
    // operation_aborted means the acceptor was closed or cancelled, which ends the accept loop
    // without an error.
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      if (!isTransient(ec)) {
        Fail(util::Error("accept tcp " + address + ": " + ec.message()));
        return;
      }
      // Out of descriptors or memory for a moment: back off instead of spinning.
      backoff = std::min<std::chrono::milliseconds>(
          std::max<std::chrono::milliseconds>(backoff * 2, std::chrono::milliseconds(5)),
          std::chrono::seconds(1));
      detail::ReportFault("accept error: " + ec.message() + "; retrying in " +
                          std::to_string(backoff.count()) + "ms");
      retry->expires_after(backoff);
      // The retry timer lives on the first context. An error from the wait, such as cancellation,
      // starts no new accept.
      retry->async_wait([this](error_code wec) {
        if (!wec) Accept();
      });
      return;
    }
    backoff = std::chrono::milliseconds(0);
    // Accepting resumes at once; Handshake only starts an asynchronous handshake on the socket's
    // own context.
    Accept();
    Handshake(std::move(socket), dispatcher);
  }

  void Handshake(detail::TlsSocket::Socket socket, detail::Dispatcher& dispatcher) {
    error_code ec;
    // Both calls use the non-throwing overloads. A failed no_delay is ignored, and a failed
    // remote_endpoint only makes the peer "unknown peer" in messages.
    socket.set_option(tcp::no_delay(true), ec);
    const auto remote = socket.remote_endpoint(ec);
    std::string peer = ec ? std::string("unknown peer")
                          : remote.address().to_string() + ":" + std::to_string(remote.port());
    // An empty result is treated as an allocation failure, and only this connection is dropped.
    auto accepted = detail::TlsSocket::Accept(std::move(socket), tls.native_handle());
    if (!accepted) {
      detail::ReportFault("TLS connection from " + peer + " dropped: out of memory");
      return;
    }
    // The stream is shared so that the handshake's handler keeps it alive until completion; it is
    // then moved out into the protocol session.
    auto stream = std::make_shared<detail::TlsSocket>(std::move(*accepted));
    stream->async_handshake([stream, peer = std::move(peer),
                             shared = std::shared_ptr<const detail::Shared>(shared),
                             &dispatcher](error_code hec) mutable {
      if (hec) {
        detail::ReportFault("TLS handshake error from " + peer + ": " + hec.message());
        error_code ignored;
        stream->lowest_layer().close(ignored);
        return;
      }
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(stream->native_handle(), &proto, &len);
      // Only an exact "h2" selection starts HTTP/2. A "http/1.1" selection and a handshake without
      // ALPN both go to HTTP/1.1.
      if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
        detail::StartHttp2(std::move(*stream), std::move(peer), std::move(shared), dispatcher);
      } else {
        detail::StartHttp1(std::move(*stream), std::move(peer), std::move(shared), dispatcher);
      }
    });
  }

  // Called from whichever thread drops the live count to zero. The idle timer belongs to the first
  // context, so the post moves the work there. expires_after cancels any pending wait, so each new
  // zero restarts the second. The count check at expiry skips the trim if a connection has arrived
  // meanwhile.
  void OnIdle() {
    if (closing.load()) return;
    net::post(*contexts.front(), [this] {
      idle->expires_after(std::chrono::seconds(1));
      idle->async_wait([this](error_code ec) {
        if (ec || shared->live_connections.load() != 0) return;
#ifdef __GLIBC__
        malloc_trim(0);
#endif
      });
    });
  }

  // Only the first fatal error is kept for Serve to return. StopAll then ends every context's
  // run().
  void Fail(util::Error error) {
    {
      std::lock_guard lock(fatal_mu);
      if (!fatal) fatal = std::move(error);
    }
    StopAll();
  }

  void StopAll() {
    for (auto& ctx : contexts) ctx->stop();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Order: closing is set first so OnIdle posts nothing more, then the contexts stop. The timers and
// acceptor are destroyed while the first context still exists. The work guards are released just
// before the contexts themselves go last.
Server::~Server() {
  impl_->closing = true;
  impl_->StopAll();
  // Running handlers finish and post into the stopped contexts, which are still alive; the
  // sessions they hold go with the contexts below.
  impl_->shared->pool->Shutdown();
  for (auto& d : impl_->dispatchers) d->Clear();
  impl_->retry.reset();
  impl_->idle.reset();
  impl_->acceptor.reset();
  impl_->guards.clear();
  impl_->contexts.clear();
}

util::Result<std::unique_ptr<Server>> Server::Create(Options options, Handler handler) {
  // First, so that the workers start while the TLS context is built. A failed set-up lets them go.
  auto pool = detail::WorkerPool::Create({});
  struct PoolGuard {
    std::shared_ptr<detail::WorkerPool>& pool;
    ~PoolGuard() {
      if (pool) pool->Shutdown();
    }
  } guard{pool};
  auto impl = std::make_unique<Impl>();
  SSL_CTX* ctx = impl->tls.native_handle();
  // Clears stale entries so that takeTlsErrors reports only failures from this set-up.
  ERR_clear_error();
  error_code ec;
  // Only the one certificate is sent: no chain is built or added.
  if (options.cert && options.key) {
    // When both parsed objects are set, the PEM texts are ignored. If either is missing, both
    // texts are parsed instead.
    if (SSL_CTX_use_certificate(ctx, options.cert.get()) != 1) {
      return util::Error("tls: certificate: " + takeTlsErrors());
    }
    if (SSL_CTX_use_PrivateKey(ctx, options.key.get()) != 1) {
      return util::Error("tls: private key: " + takeTlsErrors());
    }
  } else {
    impl->tls.use_certificate(net::buffer(options.cert_pem), ssl::context::pem, ec);
    if (ec) return util::Error("tls: certificate: " + ec.message());
    impl->tls.use_private_key(net::buffer(options.key_pem), ssl::context::pem, ec);
    if (ec) return util::Error("tls: private key: " + ec.message());
  }
  // Runs on both paths, so a parsed pair that does not match is refused just like mismatched
  // texts.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return util::Error("tls: private key does not match the certificate: " + takeTlsErrors());
  }
  SSL_CTX_set_alpn_select_cb(ctx, &selectAlpn, nullptr);

  // An io_threads of 0 or less means one thread per core. hardware_concurrency may report 0, hence
  // the floor of 1.
  const unsigned threads = options.io_threads > 0
                               ? static_cast<unsigned>(options.io_threads)
                               : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) {
    // The concurrency hint 1 matches the single thread that runs each context.
    impl->contexts.push_back(std::make_unique<net::io_context>(1));
    impl->guards.push_back(net::make_work_guard(*impl->contexts.back()));
  }
  // Both timers live on the first context, which is also where OnIdle posts its work.
  impl->retry.emplace(*impl->contexts.front());
  impl->idle.emplace(*impl->contexts.front());
  impl->shared = std::make_shared<detail::Shared>();
  impl->shared->handler = std::move(handler);
  impl->shared->max_body_bytes = options.max_body_bytes;
  impl->shared->pool = std::move(pool);
  // A raw pointer, because Shared does not own the Impl. OnIdle checks closing before posting
  // anything.
  impl->shared->on_idle = [raw = impl.get()] { raw->OnIdle(); };
  for (auto& context : impl->contexts) {
    impl->dispatchers.push_back(std::make_unique<detail::Dispatcher>(*context, impl->shared->pool));
  }
  impl->options = std::move(options);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Error texts begin "listen tcp ", followed by the host:port asked for, or by the resolved address
// once one is found.
util::Result<Listener> Listener::Open(const std::string& host, std::uint16_t port) {
  const std::string host_port = host + ":" + std::to_string(port);
  // Only for the resolver and the acceptor's checks: the socket leaves it before it serves.
  net::io_context context(1);
  tcp::resolver resolver(context);
  error_code ec;
  const auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return util::Error("listen tcp " + host_port + ": " + ec.message());
  std::optional<tcp::endpoint> endpoint;
  for (const auto& r : results) {
    // The first IPv4 result wins; results with only IPv6 addresses become an error.
    if (r.endpoint().address().is_v4()) {
      endpoint = r.endpoint();
      break;
    }
  }
  if (!endpoint) return util::Error("listen tcp " + host_port + ": no IPv4 address");
  const std::string address =
      endpoint->address().to_string() + ":" + std::to_string(endpoint->port());
  tcp::acceptor acceptor(context);
  acceptor.open(endpoint->protocol(), ec);
  if (ec) return util::Error("listen tcp " + address + ": socket: " + ec.message());
  // A failure here is not checked on its own; bind overwrites ec.
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(*endpoint, ec);
  if (ec) return util::Error("listen tcp " + address + ": bind: " + ec.message());
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return util::Error("listen tcp " + address + ": listen: " + ec.message());
  // release hands back the descriptor without closing it, so the temporary context and acceptor
  // can be destroyed while the socket keeps listening.
  const int fd = acceptor.release(ec);
  if (ec) return util::Error("listen tcp " + address + ": " + ec.message());
  return Listener(fd, address);
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(std::move(other.address_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    address_ = std::move(other.address_);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads the bound port back from the kernel and gives 0 when getsockname fails. It reads the
// result as the IPv4 address that Open binds.
std::uint16_t Listener::Port() const {
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return 0;
  return ntohs(bound.sin_port);
}

util::Status Server::Listen() {
  auto listener = Listener::Open(impl_->options.host, impl_->options.port);
  if (!listener) return listener.error();
  return Listen(std::move(*listener));
}

util::Status Server::Listen(Listener listener) {
  Impl& s = *impl_;
  // The acceptor sits on the first context, so accept completions run on that context's thread.
  tcp::acceptor acceptor(*s.contexts.front());
  error_code ec;
  acceptor.assign(tcp::v4(), listener.fd_, ec);
  if (ec) return util::Error("listen tcp " + listener.address_ + ": " + ec.message());
  // Clearing fd_ also keeps the Listener's destructor from closing the socket.
  listener.fd_ = -1;  // the acceptor owns it now
  s.address = std::move(listener.address_);
  s.acceptor.emplace(std::move(acceptor));
  return util::Ok();
}

std::uint16_t Server::Port() const {
  if (!impl_->acceptor) return 0;
  error_code ec;
  const auto endpoint = impl_->acceptor->local_endpoint(ec);
  // Returns 0 before Listen, or when the local endpoint cannot be read.
  return ec ? 0 : endpoint.port();
}

util::Status Server::Serve() {
  Impl& s = *impl_;
  if (!s.acceptor) {
    if (auto st = Listen(); !st) return st;
  }
  // The calling thread runs the first context, which holds the acceptor and both timers; every
  // other context gets a thread of its own.
  s.Accept();
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < s.contexts.size(); ++i) {
    threads.emplace_back([ctx = s.contexts[i].get()] { runContext(*ctx); });
  }
  runContext(*s.contexts.front());
  // Stop() or a fatal error ended the first context; the others follow.
  s.StopAll();
  // Joining before fatal is read means no I/O thread is still inside Fail.
  for (auto& t : threads) t.join();
  std::lock_guard lock(s.fatal_mu);
  if (s.fatal) return *s.fatal;
  return util::Ok();
}

// Only stops the contexts; Serve then returns on its own thread.
void Server::Stop() { impl_->StopAll(); }

}  // namespace qv::https
