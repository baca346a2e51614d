// HTTP/1.1 over TLS with Beast: one request at a time per connection (later pipelined requests
// wait in the read buffer), keep-alive, the handler on a worker, the reply written in one piece
// (by that worker when it is small).
#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "server/pkg/https/session.h"
#include "server/pkg/https/wire.h"

namespace qv::https::detail {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::uint32_t kHeaderLimit = 1 << 20;
// What is still read and thrown away after a reply that ends the connection, so that the
// client's unread upload does not turn our close into a reset that destroys the reply.
constexpr std::size_t kDrainLimit = 4 << 20;
// Replies up to this size are sent by the worker that made them; larger ones are written by
// the I/O thread, a bounded piece at a time.
constexpr std::size_t kWorkerSendLimit = 16 * 1024;

// The peer closed or reset the connection; not worth a report when it happens between requests.
bool isPeerGone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof ||
         ec == net::ssl::error::stream_truncated || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe;
}

// The parser has checked that a Content-Length is one well-formed number.
bool declaredTooLarge(const http::request<http::string_body>& msg, std::size_t max) {
  if (!msg.has_content_length()) return false;
  const std::string_view text = msg[http::field::content_length];
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  return ec != std::errc() || length > max;
}

// The stream as a synchronous one that has only what was already received: reading more than that
// fails with would_block, and an asynchronous read goes on from there.
struct Received {
  TlsSocket& stream;

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    return stream.ReadNow(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
};

// The session is also the job of its one request in flight: the request and the reply buffer
// are members, reused from request to request, and the worker writes the reply into out_
// directly (the I/O thread leaves both alone until the job comes back).
//
// While the worker answers, the socket is already read for the next request (when nothing else
// is waiting to be read). A worker that sends the whole reply then hands the connection back
// through handover_ alone: the I/O thread carries on when that request comes, instead of being
// woken by the worker first only to start waiting for it.
class Http1Session final : public HandlerJob, public std::enable_shared_from_this<Http1Session> {
 public:
  Http1Session(TlsSocket stream, std::string peer, std::shared_ptr<const Shared> shared,
               Dispatcher& dispatcher)
      : HandlerJob(dispatcher),
        shared_(std::move(shared)),
        token_(*shared_),
        stream_(std::move(stream)),
        peer_(std::move(peer)) {}

  void Start() { ReadHeader(); }

 private:
  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body bound is checked against Content-Length by us, so that the header is kept.
    parser_->body_limit(boost::none);
    if (buffer_.size() != 0 || !stream_.NothingToRead()) {
      // Most requests are whole in what the last fill took: read them here and now, without a
      // round through the I/O thread's queue for every layer of an asynchronous read.
      beast::error_code ec;
      Received received{stream_};
      http::read_header(received, buffer_, *parser_, ec);
      if (ec != net::error::would_block) return OnHeader(ec);
    }
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (isPeerGone(ec) && !parser_->got_some()) return Close();
      return Reject(ec);
    }
    const auto& msg = parser_->get();
    keep_alive_ = msg.keep_alive();
    head_ = msg.method() == http::verb::head;
    if (declaredTooLarge(msg, shared_->max_body_bytes)) return Dispatch(true);
    if (parser_->is_done()) return Dispatch(false);
    parser_->body_limit(shared_->max_body_bytes);
    if (msg.version() >= 11 && EqualFold(msg[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue),
                       [self = shared_from_this()](beast::error_code wec, std::size_t) {
                         if (wec) return self->Drop("write failed", wec);
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec == http::error::body_limit) return self->Dispatch(true);
                       if (ec) return self->Drop("request body unreadable", ec);
                       self->Dispatch(false);
                     });
  }

  void Dispatch(bool too_large) {
    auto& msg = parser_->get();
    Request& req = request_;
    if (!ParseTarget(msg.target(), req.path, req.query)) {
      ReportFault("HTTP/1.1 request from " + peer_ + " has a malformed target");
      keep_alive_ = false;
      Serialize(BadRequest());
      return Write();
    }
    req.method.assign(msg.method_string());
    // The previous request's strings are written over, so that a keep-alive connection's
    // requests cost no allocations for their usual headers.
    std::size_t n = 0;
    for (const auto& field : msg) {
      if (n == req.headers.size()) req.headers.emplace_back();
      auto& [name, value] = req.headers[n++];
      AssignLowered(name, field.name_string());
      value.assign(field.value());
    }
    req.headers.resize(n);
    req.body_too_large = too_large;
    if (too_large) {
      // The rest of the body is never read, so the connection cannot carry another request.
      keep_alive_ = false;
      req.body.clear();
    } else {
      req.body = std::move(msg.body());
    }
    // Decided before the worker may touch the TLS state, which NothingToRead reads. The reply's
    // write is also what finds a reset that came with this request (see AsyncFill).
    fill_armed_ = keep_alive_ && buffer_.size() == 0 && stream_.NothingToRead();
    handover_.store(kPending, std::memory_order_relaxed);
    dispatcher_.Submit(shared_from_this());
    if (fill_armed_) {
      filling_ = true;
      stream_.AsyncFill([self = shared_from_this()](beast::error_code) { self->OnFilled(); });
    }
  }

  // On the I/O thread: the socket had something (or failed); the next read decrypts or reports it.
  void OnFilled() {
    filling_ = false;
    const bool worker_done =
        handover_.exchange(kFillDone, std::memory_order_acq_rel) == kWorkerDone;
    if (worker_done || std::exchange(resume_on_fill_, false)) ReadHeader();
  }

  // The worker also encrypts and sends a small reply, so that it leaves while the I/O thread is
  // busy with other connections; the I/O thread leaves this one's TLS state alone meanwhile (a
  // fill only takes bytes from the socket).
  bool Work() override {
    Serialize(RunHandler(*shared_, request_));
    sent_by_worker_ = out_.size() <= kWorkerSendLimit;
    if (sent_by_worker_) send_error_ = stream_.WriteNow(out_);
    if (fill_armed_ && sent_by_worker_ && !send_error_ && !stream_.Unsent()) {
      // Nothing is left for the I/O thread to do for this reply. If the next request has
      // already come, OnFilled has passed and the dispatcher brings the session back.
      if (handover_.exchange(kWorkerDone, std::memory_order_acq_rel) == kPending) return false;
    }
    return true;
  }

  void Complete() override {
    if (!sent_by_worker_) return Write();
    if (send_error_ || !stream_.Unsent()) return Written(send_error_);
    // The socket took only part of it: an empty write sends the rest.
    stream_.async_write_some(
        net::const_buffer(),
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->Written(ec); });
  }

  void Serialize(const Response& res) {
    out_.clear();
    out_ += "HTTP/1.1 ";
    out_ += std::to_string(res.status);
    out_ += ' ';
    out_ += ReasonPhrase(res.status);
    out_ += "\r\n";
    for (const auto& [name, value] : res.headers) {
      if (!ValidFieldName(name) || EqualFold(name, "Content-Length") ||
          EqualFold(name, "Connection") || EqualFold(name, "Transfer-Encoding")) {
        continue;
      }
      out_ += name;
      out_ += ": ";
      AppendCleanFieldValue(out_, value);
      out_ += "\r\n";
    }
    const bool bodiless = res.status == 204 || res.status == 304 || res.status < 200;
    if (!bodiless) {
      out_ += "Content-Length: ";
      out_ += std::to_string(res.body.size());
      out_ += "\r\n";
    }
    if (!keep_alive_) out_ += "Connection: close\r\n";
    out_ += "\r\n";
    if (!head_ && !bodiless) out_ += res.body;
  }

  void Write() {
    net::async_write(
        stream_, net::buffer(out_),
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->Written(ec); });
  }

  // The reply has been written, or `ec` says why not.
  void Written(beast::error_code ec) {
    if (ec) return Drop("client gone before the reply was written", ec);
    if (!keep_alive_) return Finish();
    if (filling_) {
      resume_on_fill_ = true;
      return;
    }
    ReadHeader();
  }

  // A request that cannot be read: answer it plainly, then end the connection.
  void Reject(beast::error_code ec) {
    if (ec.category() != http::make_error_code(http::error::bad_method).category()) {
      return Drop("request unreadable", ec);
    }
    ReportFault("HTTP/1.1 connection from " + peer_ + " dropped: " + ec.message());
    keep_alive_ = false;
    head_ = false;
    Serialize(BadRequest(ec == http::error::header_limit ? 431 : 400));
    Write();
  }

  // Ends the connection after a complete reply: close_notify, then no more sending, then read
  // until the client closes its side (or enough was thrown away).
  void Finish() {
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
      beast::error_code ignored;
      self->stream_.lowest_layer().shutdown(net::socket_base::shutdown_send, ignored);
      self->buffer_.clear();
      self->Drain(0);
    });
  }

  void Drain(std::size_t drained) {
    if (drained > kDrainLimit) return Close();
    auto space = buffer_.prepare(4096);
    stream_.next_layer().async_read_some(
        space, [self = shared_from_this(), drained](beast::error_code ec, std::size_t n) {
          if (ec) return self->Close();
          self->Drain(drained + n);
        });
  }

  void Drop(std::string_view what, beast::error_code ec) {
    ReportFault("HTTP/1.1 connection from " + peer_ + " dropped: " + std::string(what) + ": " +
                ec.message());
    Close();
  }

  void Close() {
    beast::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  const std::shared_ptr<const Shared> shared_;
  const ConnectionToken token_;
  TlsSocket stream_;
  const std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  std::string out_;
  bool keep_alive_ = true;
  bool head_ = false;
  bool sent_by_worker_ = false;
  beast::error_code send_error_;
  // Who of the worker and the fill was done first, for a request whose fill was armed.
  enum : int { kPending, kWorkerDone, kFillDone };
  std::atomic<int> handover_{kPending};
  bool fill_armed_ = false;      // written before the hand-over to the worker
  bool filling_ = false;         // I/O thread only
  bool resume_on_fill_ = false;  // I/O thread only: the reply is out, the fill is not back yet
};

}  // namespace

void StartHttp1(TlsSocket stream, std::string peer, std::shared_ptr<const Shared> shared,
                Dispatcher& dispatcher) {
  std::make_shared<Http1Session>(std::move(stream), std::move(peer), std::move(shared), dispatcher)
      ->Start();
}

}  // namespace qv::https::detail
