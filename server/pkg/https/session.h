// What the server hands to a connection once its TLS handshake is done: the protocol session
// chosen by ALPN, and the state every session shares (the handler, the body bound, the workers).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "server/pkg/https/server.h"
#include "server/pkg/https/worker_pool.h"

namespace qv::https::detail {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct Shared {  // read-only once serving starts
  Handler handler;
  std::size_t max_body_bytes = 0;
  std::shared_ptr<WorkerPool> pool;
};

// Runs the handler on the calling (worker) thread. A handler that throws costs its request a
// 500 reply and a line on standard error, never the worker.
Response RunHandler(const Shared& shared, Request& request);

// The reply to a request whose target or framing cannot be read.
Response BadRequest(int status = 400);

void StartHttp1(TlsStream stream, std::string peer, std::shared_ptr<const Shared> shared);
void StartHttp2(TlsStream stream, std::string peer, std::shared_ptr<const Shared> shared);

}  // namespace qv::https::detail
