// TLS on a TCP socket for the server's connections. OpenSSL reads records out of the
// connection's receive buffer and writes them into its send buffer through a small BIO of ours;
// the socket's own asynchronous operations move the bytes. Asio's TLS stream puts a BIO pair
// and two more copies in between, and its per-operation machinery cost a tenth of the server's
// time on a keep-alive HTTP/1.1 request.
//
// At most one read (or fill) and one write may be in progress at a time, as with any asio stream.
// Only one operation sends at a time; records made while another one sends (a fatal alert from a
// read while a write is out) go out after its bytes, sent by the same operation.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "server/pkg/https/drained_read.h"

namespace qv::https::detail {

class TlsSocket {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;
  // Bound to the io_context's own executor type: a type-erased executor costs every
  // asynchronous step a few hundred instructions of copying and work counting.
  using Socket = boost::asio::basic_stream_socket<tcp, boost::asio::io_context::executor_type>;
  using executor_type = Socket::executor_type;
  using next_layer_type = Socket;
  using lowest_layer_type = Socket;

  // The server side of a new connection; nothing when OpenSSL has no memory for it.
  static std::optional<TlsSocket> Accept(Socket socket, SSL_CTX* context);

  TlsSocket(TlsSocket&&) noexcept = default;
  TlsSocket& operator=(TlsSocket&&) noexcept = default;
  ~TlsSocket() = default;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  Socket& next_layer() noexcept { return socket_; }
  Socket& lowest_layer() noexcept { return socket_; }
  SSL* native_handle() noexcept { return core_->ssl.get(); }

  // Completes with error_code.
  template <class Token>
  auto async_handshake(Token&& token) {
    return Start<false>(std::forward<Token>(token),
                        [](SSL* ssl, std::size_t&) { return SSL_do_handshake(ssl); });
  }

  // Sends close_notify without waiting for the peer's: the caller decides how long to listen.
  // Completes with error_code.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return Start<false>(std::forward<Token>(token), [](SSL* ssl, std::size_t&) {
      const int r = SSL_shutdown(ssl);
      return r == 0 ? 1 : r;  // 0: ours is sent, the peer's not yet seen
    });
  }

  // Encrypts `data` and hands the socket what it takes at once, without waiting, on whichever
  // thread holds the stream: nothing else may use it meanwhile and no operation may be in
  // progress. What the socket does not take waits for the next write operation (`Unsent`).
  // An error here is also what every later operation reports.
  error_code WriteNow(std::string_view data);
  bool Unsent() const { return !core_->out.empty(); }

  // Completes with (error_code, bytes); at most one record's worth of plain text at a time.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    const boost::asio::mutable_buffer b = First<boost::asio::mutable_buffer>(buffers);
    return Start<true>(
        std::forward<Token>(token),
        [b](SSL* ssl, std::size_t& n) {
          if (b.size() == 0) return 1;
          return SSL_read_ex(ssl, b.data(), b.size(), &n);
        },
        b.size() != 0);
  }

  // Takes what the socket receives next into the stream's input, without decrypting it, so that
  // another thread may write meanwhile: the completion handler touches no TLS state. The next
  // read decrypts it, or reports the socket's error. Only when NothingToRead() and no read is in
  // progress; completes with error_code, on the socket's executor.
  // A fill that leaves the socket empty lets the next one wait without trying the socket first.
  // A reset that came with the bytes it took is then found by the next write, which the caller
  // makes before it relies on another fill (a request's reply).
  template <class Handler>
  void AsyncFill(Handler&& handler) {
    Core* c = core_.get();
    c->reading = true;
    socket_.async_read_some(
        DrainedReadBuffer(c->in.get(), kInputSize, c->drained),
        [c, h = std::forward<Handler>(handler)](error_code ec, std::size_t n) mutable {
          c->reading = false;
          c->in_begin = 0;
          c->in_end = ec ? 0 : n;
          c->fill_error = ec;
          std::move(h)(ec);
        });
  }
  // True when a read can only wait for the socket: see Core::NothingToRead.
  bool NothingToRead() const { return core_->NothingToRead(); }

  // Decrypts into `buffers` what has already been received, at once, on whichever thread holds the
  // stream; no operation may be in progress. Sets `ec` to would_block when that is not enough, or
  // when the socket has an error to report: a read operation started then carries on from there.
  // Other errors are what a read operation would complete with.
  template <class Buffers>
  std::size_t ReadNow(const Buffers& buffers, error_code& ec) {
    return ReadNowInto(First<boost::asio::mutable_buffer>(buffers), ec);
  }

  // Completes with (error_code, bytes) once the records made are handed to the socket.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const boost::asio::const_buffer b = First<boost::asio::const_buffer>(buffers);
    return Start<true>(std::forward<Token>(token), [b](SSL* ssl, std::size_t& n) {
      if (b.size() == 0) return 1;
      // Bounds what one call puts into the send buffer, whatever the caller's buffer holds.
      return SSL_write_ex(ssl, b.data(), std::min(b.size(), kMaxWrite), &n);
    });
  }

 private:
  static constexpr std::size_t kInputSize = 17 * 1024;  // a whole record and then some
  static constexpr std::size_t kMaxWrite = 64 * 1024;
  static constexpr std::size_t kKeepCapacity = 16 * 1024;

  enum class Want { kDone, kInput, kFailed };

  struct SslFree {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
  };

  // What OpenSSL's BIO reads and writes; it stays put when the socket object moves.
  struct Core {
    std::unique_ptr<SSL, SslFree> ssl;
    std::unique_ptr<unsigned char[]> in = std::make_unique<unsigned char[]>(kInputSize);
    std::size_t in_begin = 0;  // in[in_begin, in_end) is received and not yet read by OpenSSL
    std::size_t in_end = 0;
    // The last fill left the socket empty, so the reactor may wait for it without trying it
    // first: a read that is not a fill looks once itself (see drained_read.h).
    bool drained = false;
    std::string out;      // records made and not yet handed to the socket
    std::string sending;  // records the socket is writing now
    bool reading = false;
    bool flushing = false;
    error_code write_error;  // sticky: a send failed, the stream is broken
    error_code fill_error;   // what the last AsyncFill met, for the next read to report

    // What the result of an OpenSSL call means; takes the thread's queued errors.
    Want Classify(int result, error_code& ec);
    // True when OpenSSL holds no received bytes, none wait here and the connection is
    // established and open both ways: a read can then do nothing but ask for more input.
    bool NothingToRead() const {
      return in_begin == in_end && SSL_has_pending(ssl.get()) == 0 &&
             SSL_get_shutdown(ssl.get()) == 0 && SSL_is_init_finished(ssl.get()) == 1;
    }
    // A failed socket read, as the stream reports it.
    error_code ReadError(const error_code& ec) const;
  };

  // OpenSSL's side of the buffers: it reads from `in` and appends to `out`, never blocking.
  static BIO_METHOD* BufferMethod();
  static int BioRead(BIO* bio, char* data, std::size_t size, std::size_t* done);
  static int BioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* done);
  static long BioCtrl(BIO* bio, int cmd, long num, void* ptr);

  TlsSocket(Socket socket, std::unique_ptr<Core> core)
      : socket_(std::move(socket)), core_(std::move(core)) {}

  std::size_t ReadNowInto(boost::asio::mutable_buffer buffer, error_code& ec);

  template <class Buffer, class Buffers>
  static Buffer First(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  // One operation: call OpenSSL, send what it made, read what it wants, again until done.
  template <class Step, bool Sized>
  class Op {
   public:
    Op(TlsSocket& socket, Step step, bool reads)
        : s_(socket), step_(std::move(step)), reads_(reads) {}

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      Core& c = *s_.core_;
      switch (state_) {
        case State::kStart:
          return Run(self);
        case State::kSent:
          c.flushing = false;
          c.sending.clear();
          // A large reply's buffer is not kept for the rest of a keep-alive connection.
          if (c.sending.capacity() > kKeepCapacity) c.sending.shrink_to_fit();
          if (ec) {
            c.write_error = ec;
            return Done(self, ec, 0);
          }
          if (!c.out.empty()) return Send(self);
          return Next(self);
        case State::kReceived:
          c.reading = false;
          if (ec) return Done(self, c.ReadError(ec), 0);
          c.in_begin = 0;
          c.in_end = n;
          return Run(self);
        case State::kPosted:
          return Done(self, result_, done_);
      }
    }

   private:
    enum class State { kStart, kSent, kReceived, kPosted };

    template <class Self>
    void Run(Self& self) {
      Core& c = *s_.core_;
      if (c.write_error) return Done(self, c.write_error, 0);
      if (reads_ && c.fill_error && c.in_begin == c.in_end) {
        return Done(self, c.ReadError(std::exchange(c.fill_error, {})), 0);
      }
      if (reads_ && c.out.empty() && c.NothingToRead()) {
        // A read that could only ask for input, as most reads on a keep-alive connection do
        // when the next request is not there yet: go to the socket straight away.
        want_ = Want::kInput;
        return Next(self);
      }
      // SSL_get_error reads the thread's error queue, which must hold nothing older. Emptying
      // an empty queue costs thirty-odd calls to free, so it is only looked at first.
      if (ERR_peek_error() != 0) ERR_clear_error();
      done_ = 0;
      want_ = c.Classify(step_(c.ssl.get(), done_), result_);
      if (!c.out.empty() && !c.flushing) return Send(self);
      Next(self);
    }

    template <class Self>
    void Send(Self& self) {
      Core& c = *s_.core_;
      c.flushing = true;
      c.sending.swap(c.out);
      state_ = State::kSent;
      async_ = true;
      boost::asio::async_write(s_.socket_, boost::asio::buffer(c.sending), std::move(self));
    }

    template <class Self>
    void Next(Self& self) {
      Core& c = *s_.core_;
      switch (want_) {
        case Want::kDone:
          return Done(self, {}, done_);
        case Want::kFailed:
          return Done(self, result_, 0);
        case Want::kInput:
          // Only a write that needs the peer's records could meet a read here; without
          // renegotiation (which OpenSSL refuses to clients) no write does.
          if (c.reading) return Done(self, boost::asio::ssl::error::unexpected_result, 0);
          c.reading = true;
          state_ = State::kReceived;
          if (c.drained) {
            error_code got_ec;
            std::size_t got = 0;
            bool emptied = false;  // c.drained stays set until a look finds nothing
            if (ReceiveOnce(s_.socket_.native_handle(), boost::asio::buffer(c.in.get(), kInputSize),
                            0, got_ec, got, emptied)) {
              return (*this)(self, got_ec, got);
            }
            // Nothing there, not even an error: from here on, what comes wakes the reactor.
            c.drained = false;
          }
          async_ = true;
          s_.socket_.async_read_some(boost::asio::buffer(c.in.get(), kInputSize), std::move(self));
          return;
      }
    }

    template <class Self>
    void Done(Self& self, error_code ec, std::size_t n) {
      if (!async_) {
        // Never complete inside the initiating call.
        result_ = ec;
        done_ = n;
        state_ = State::kPosted;
        async_ = true;
        boost::asio::post(s_.socket_.get_executor(), std::move(self));
        return;
      }
      if constexpr (Sized) {
        self.complete(ec, n);
      } else {
        self.complete(ec);
      }
    }

    TlsSocket& s_;
    Step step_;
    State state_ = State::kStart;
    Want want_ = Want::kDone;
    error_code result_;
    std::size_t done_ = 0;
    const bool reads_;
    bool async_ = false;
  };

  template <bool Sized, class Token, class Step>
  auto Start(Token&& token, Step step, bool reads = false) {
    using Signature = std::conditional_t<Sized, void(error_code, std::size_t), void(error_code)>;
    return boost::asio::async_compose<Token, Signature>(
        Op<Step, Sized>(*this, std::move(step), reads), token, socket_);
  }

  Socket socket_;
  std::unique_ptr<Core> core_;
};

}  // namespace qv::https::detail
