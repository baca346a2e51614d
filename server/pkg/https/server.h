// The HTTPS server: TLS with ALPN ("h2" preferred, then "http/1.1"), HTTP/2 through nghttp2 and
// HTTP/1.1 through Beast, both handing each request to the handler on a thread that is not an I/O
// thread, so a handler that blocks for minutes delays nothing else. Connection-level faults are
// reported on standard error and drop only that connection.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "server/pkg/https/message.h"
#include "server/pkg/util/result.h"

namespace qv::https {

// Called once per request, never on an I/O thread; may block.
using Handler = std::function<Response(Request&)>;

struct Options {
  std::string host = "localhost";  // resolved at Serve; the first IPv4 address is bound
  std::uint16_t port = 10443;      // 0 picks a free port (tests)
  std::string cert_pem;            // one certificate, sent without a chain
  std::string key_pem;             // its private key
  // The same pair already parsed: when both are set they are used and the texts are not parsed
  // again (decoding a key is the largest part of the start-up).
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  // A larger body reaches the handler as Request::body_too_large, unread.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // Threads that run the connections (TLS, parsing, writing), never a handler; 0: one per core.
  // One serves a local client with room to spare and costs the least per request.
  int io_threads = 1;
};

// A listening socket opened ahead of the server that serves it: a client that connects while the
// server is still being set up (the TLS context alone takes milliseconds) waits in the backlog
// instead of being refused.
class Listener {
 public:
  // Resolves `host` and listens on its first IPv4 address. Error: the failure's text, as Listen's.
  static util::Result<Listener> Open(const std::string& host, std::uint16_t port);
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();
  std::uint16_t Port() const;  // the one bound, also when 0 was asked for

 private:
  friend class Server;
  Listener(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}

  int fd_ = -1;
  std::string address_;  // as bound, "127.0.0.1:10443"
};

class Server {
 public:
  // Parses the certificate and key; an invalid pair is an error with the TLS layer's text.
  static util::Result<std::unique_ptr<Server>> Create(Options options, Handler handler);
  // Only once Serve has returned (or never ran). Waits for handlers still running.
  ~Server();
  // Resolves and binds; after this Port() is known. Error: the bind/listen failure's text.
  util::Status Listen();
  // Serves on a socket opened beforehand instead.
  util::Status Listen(Listener listener);
  std::uint16_t Port() const;
  // Serves until Stop() or a fatal error; returns that error (never success unless stopped).
  // Listens first if Listen was not called.
  util::Status Serve();
  void Stop();  // from any thread

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::https
