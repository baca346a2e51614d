/*
 * The out-of-line half of TlsSocket: it creates the server-side SSL object wired to a custom BIO,
 * and provides the synchronous write and read paths and the BIO callbacks. OpenSSL never touches
 * the socket. BioRead hands it bytes from Core's in[in_begin, in_end) and asks for a retry when
 * that range is empty, and BioWrite appends records to Core::out for the caller to send. Classify
 * turns each OpenSSL result into done, needs input or failed, taking the thread's queued errors.
 * WriteNow and ReadNowInto run with no operation in progress and share the sticky write_error and
 * fill_error with the header's operations.
 */
#include "server/pkg/https/tls_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace qv::https::detail {

namespace net = boost::asio;

std::optional<TlsSocket> TlsSocket::Accept(Socket socket, SSL_CTX* context) {
  BIO_METHOD* method = BufferMethod();
  if (method == nullptr) return std::nullopt;
  // Without it, fills are plain reads.
  EnableDrainedReads(socket.native_handle());
  // Core lives on the heap because the BIO keeps a raw pointer to it; moving the TlsSocket moves
  // only the unique_ptr, so that pointer stays valid.
  auto core = std::make_unique<Core>();
  core->ssl.reset(SSL_new(context));
  if (!core->ssl) return std::nullopt;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return std::nullopt;
  BIO_set_data(bio, core.get());
  SSL_set_bio(core->ssl.get(), bio, bio);  // the SSL object owns the BIO from here
  SSL_set_accept_state(core->ssl.get());
  return TlsSocket(std::move(socket), std::move(core));
}

TlsSocket::error_code TlsSocket::WriteNow(std::string_view data) {
  Core& c = *core_;
  // After one failed send the stream is broken, so every later call returns that same error
  // without encrypting anything.
  if (c.write_error) return c.write_error;
  if (ERR_peek_error() != 0) ERR_clear_error();
  while (!data.empty()) {
    std::size_t n = 0;
    const int r = SSL_write_ex(c.ssl.get(), data.data(), data.size(), &n);
    error_code ec;
    const Want want = c.Classify(r, ec);
    if (want == Want::kInput) ec = net::ssl::error::unexpected_result;  // see Op::Next
    if (want != Want::kDone) return c.write_error = ec;
    data.remove_prefix(n);
  }
  std::size_t sent = 0;
  // The send never blocks. EAGAIN stops the loop and leaves the rest in out for the next write
  // operation. Any other errno erases only what was sent and becomes the sticky write_error.
  while (sent < c.out.size()) {
    const ssize_t k = ::send(socket_.native_handle(), c.out.data() + sent, c.out.size() - sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k >= 0) {
      sent += static_cast<std::size_t>(k);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    c.out.erase(0, sent);
    return c.write_error = error_code(errno, net::error::get_system_category());
  }
  c.out.erase(0, sent);
  return {};
}

std::size_t TlsSocket::ReadNowInto(net::mutable_buffer buffer, error_code& ec) {
  Core& c = *core_;
  ec = net::error::would_block;
  // would_block is set first so that each early return here tells the caller to start a read
  // operation, which then reports the error, waits for the operation in progress, or waits for
  // input.
  if (c.write_error || c.fill_error || c.reading || c.flushing || c.NothingToRead()) return 0;
  // An empty buffer succeeds with zero bytes, but only once nothing blocks a read.
  if (buffer.size() == 0) {
    ec = {};
    return 0;
  }
  if (ERR_peek_error() != 0) ERR_clear_error();
  std::size_t n = 0;
  const int r = SSL_read_ex(c.ssl.get(), buffer.data(), buffer.size(), &n);
  error_code result;
  switch (c.Classify(r, result)) {
    case Want::kDone:
      // Records OpenSSL made meanwhile (an answer to a key update) go with the next write.
      ec = {};
      return n;
    case Want::kInput:
      // A read operation sends what OpenSSL made here before it waits for the socket.
      return 0;
    case Want::kFailed:
      ec = result;
      return 0;
  }
  return 0;
}

BIO_METHOD* TlsSocket::BufferMethod() {
  static BIO_METHOD* const method = [] {
    // Built once per process; a failure stays cached as null, so every later Accept returns
    // nothing.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "connection buffers");
    if (m == nullptr) return m;
    if (BIO_meth_set_read_ex(m, &BioRead) != 1 || BIO_meth_set_write_ex(m, &BioWrite) != 1 ||
        BIO_meth_set_ctrl(m, &BioCtrl) != 1 || BIO_meth_set_create(m, [](BIO* b) {
                                                 BIO_set_init(b, 1);
                                                 return 1;
                                               }) != 1) {
      BIO_meth_free(m);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

int TlsSocket::BioRead(BIO* bio, char* data, std::size_t size, std::size_t* done) {
  BIO_clear_retry_flags(bio);
  Core& c = *static_cast<Core*>(BIO_get_data(bio));
  const std::size_t available = c.in_end - c.in_begin;
  if (available == 0) {
    // The operation reads from the socket and tries again.
    BIO_set_retry_read(bio);
    *done = 0;
    return 0;
  }
  // With in_begin 0, in_end 300 and size 5, five bytes are copied and 295 are left for the next
  // call.
  const std::size_t n = std::min(size, available);
  std::memcpy(data, c.in.get() + c.in_begin, n);
  c.in_begin += n;
  *done = n;
  return 1;
}

int TlsSocket::BioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* done) {
  BIO_clear_retry_flags(bio);
  Core& c = *static_cast<Core*>(BIO_get_data(bio));
  try {
    // When memory runs out, the write reports nothing done and sets no retry flag, so OpenSSL sees
    // a failure rather than a reason to wait.
    c.out.append(data, size);
  } catch (const std::bad_alloc&) {
    *done = 0;
    return 0;
  }
  *done = size;
  return 1;
}

long TlsSocket::BioCtrl(BIO*, int cmd, long, void*) {
  // Records are only collected here; the operation sends them once OpenSSL returns.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

TlsSocket::Want TlsSocket::Core::Classify(int result, error_code& ec) {
  ec = {};
  if (result > 0) return Want::kDone;
  switch (SSL_get_error(ssl.get(), result)) {
    case SSL_ERROR_WANT_READ:
      return Want::kInput;
    case SSL_ERROR_ZERO_RETURN:
      ec = net::error::eof;  // the peer's close_notify
      return Want::kFailed;
    case SSL_ERROR_SSL:
    case SSL_ERROR_SYSCALL: {
      // The oldest error names the cause; what follows is OpenSSL's trail to it.
      const unsigned long e = ERR_get_error();
      ERR_clear_error();
      // A failure with nothing queued gets a generic code in place of an OpenSSL reason.
      if (e == 0) {
        ec = net::ssl::error::unspecified_system_error;
      } else {
        ec = error_code(static_cast<int>(e), net::error::get_ssl_category());
      }
      return Want::kFailed;
    }
    default:
      ec = net::ssl::error::unexpected_result;
      return Want::kFailed;
  }
}

TlsSocket::error_code TlsSocket::Core::ReadError(const error_code& ec) const {
  // The connection ended without the peer's close_notify: what came may be cut short.
  if (ec == net::error::eof && (SSL_get_shutdown(ssl.get()) & SSL_RECEIVED_SHUTDOWN) == 0) {
    return net::ssl::error::stream_truncated;
  }
  return ec;
}

}  // namespace qv::https::detail
