// What the server hands to a connection once its TLS handshake is done: the protocol session
// chosen by ALPN, and the state every session shares (the handler, the body bound, the workers).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/pkg/https/server.h"
#include "server/pkg/https/tls_socket.h"
#include "server/pkg/https/worker_pool.h"

namespace qv::https::detail {

struct Shared {  // read-only once serving starts, but for the count of live connections
  Handler handler;
  std::size_t max_body_bytes = 0;
  std::shared_ptr<WorkerPool> pool;
  // Called (from any thread) when the last live connection has gone.
  std::function<void()> on_idle;
  mutable std::atomic<std::size_t> live_connections{0};
};

// Counts a connection while its session lives, and reports when the last one goes (the server
// then gives the heap's free pages back to the system: a burst of connections would otherwise
// leave the idle service at the burst's peak). Declared before the session's buffers, so it
// goes after them.
class ConnectionToken {
 public:
  explicit ConnectionToken(const Shared& shared) : shared_(shared) {
    shared_.live_connections.fetch_add(1, std::memory_order_relaxed);
  }
  ~ConnectionToken();
  ConnectionToken(const ConnectionToken&) = delete;
  ConnectionToken& operator=(const ConnectionToken&) = delete;

 private:
  const Shared& shared_;
};

class Dispatcher;

// One request's trip through the workers: Work runs on a worker, Complete back on the I/O thread
// of its connection, and Settle after every job that came back in the same round completed.
// The job is released on the I/O thread, which built the request.
class HandlerJob : public Job {
 public:
  explicit HandlerJob(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
  void Run(std::shared_ptr<Job> self) final;

 protected:
  // False when the job has handed itself back to its connection without the dispatcher (it
  // must not be touched after that); Complete and Settle are then not called.
  virtual bool Work() = 0;
  virtual void Complete() = 0;
  virtual void Settle() {}

  Dispatcher& dispatcher_;

 private:
  friend class Dispatcher;
};

// The meeting point of one I/O thread and the workers. A request goes to the workers as soon as
// it is read, so that a worker is already on it while this thread reads the rest of its ready
// connections: held back for the whole round, the requests left one core idle while the other
// read them. Finished jobs come back together, one hand-over per round of the workers.
class Dispatcher {
 public:
  Dispatcher(boost::asio::io_context& context, std::shared_ptr<WorkerPool> pool)
      : context_(context), pool_(std::move(pool)) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // On the I/O thread: one request, or the requests of one read together.
  void Submit(std::shared_ptr<HandlerJob> job);
  void Submit(std::vector<WorkerPool::Task>& jobs);
  void Return(std::shared_ptr<HandlerJob> job);  // on a worker
  // Lets go of every job it holds; the server calls it once the workers are gone, before the
  // connections' I/O contexts are destroyed.
  void Clear();

 private:
  void Drain();

  boost::asio::io_context& context_;
  const std::shared_ptr<WorkerPool> pool_;
  std::vector<std::shared_ptr<HandlerJob>> draining_;  // I/O thread only

  std::mutex done_mu_;  // guards done_
  std::vector<std::shared_ptr<HandlerJob>> done_;
};

// Runs the handler on the calling (worker) thread. A handler that throws costs its request a
// 500 reply and a line on standard error, never the worker.
Response RunHandler(const Shared& shared, Request& request);

// The reply to a request whose target or framing cannot be read.
Response BadRequest(int status = 400);

// `dispatcher` belongs to the I/O thread of `stream` and outlives the session's work there.
void StartHttp1(TlsSocket stream, std::string peer, std::shared_ptr<const Shared> shared,
                Dispatcher& dispatcher);
void StartHttp2(TlsSocket stream, std::string peer, std::shared_ptr<const Shared> shared,
                Dispatcher& dispatcher);

}  // namespace qv::https::detail
