// HTTP/2 over TLS with nghttp2. The connection keeps reading while handlers run, so every stream
// is served on its own; replies that workers finish in one round are submitted and written
// together. nghttp2 produces output only in Flush, never inside one of its callbacks.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/pkg/https/session.h"
#include "server/pkg/https/wire.h"

namespace qv::https::detail {
namespace {

namespace net = boost::asio;
using error_code = boost::system::error_code;

// Lets a unique_ptr own an nghttp2 object by calling the C free function given as the template
// argument; it holds no state, so the pointer stays one word wide.
template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Fn(p);
  }
};
using H2Session = std::unique_ptr<nghttp2_session, Deleter<nghttp2_session_del>>;
using H2Callbacks =
    std::unique_ptr<nghttp2_session_callbacks, Deleter<nghttp2_session_callbacks_del>>;

// Each socket read takes at most this many bytes into read_buf_, and nghttp2 consumes all of them
// before the next read starts, so one buffer serves the whole connection.
constexpr std::size_t kReadSize = 16 * 1024;
// Flush checks the size before each append, so a batch can exceed this by up to one chunk from
// nghttp2: 60 KiB gathered plus a 16 KiB chunk is written as 76 KiB.
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::uint32_t kMaxStreams = 250;
// Used as both the initial window of every stream and the connection's own window (see Start), in
// place of the protocol's default of 65535 bytes.
constexpr std::int32_t kWindow = 1 << 20;
// Advertised to the client and also enforced in OnHeader, which counts each field the same way.
constexpr std::size_t kHeaderListLimit = 1 << 20;
// Body bytes thrown away after a reply before MaybeReset gives up and resets the stream.
constexpr std::size_t kDiscardLimit = 4 << 20;

// Errors that only mean the connection ended. operation_aborted is included because closing the
// socket completes pending asio operations with it.
bool isPeerGone(const error_code& ec) {
  return ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == net::error::operation_aborted;
}

// Header names that HTTP/2 does not allow in a message; they are left out of replies, matched
// case-insensitively.
bool isConnectionSpecific(std::string_view name) {
  for (const std::string_view n :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (EqualFold(name, n)) return true;
  }
  return false;
}

// The returned pointers point into `name` and `value`, so both strings must stay alive and unmoved
// until the submit call that uses them has returned.
nghttp2_nv makeNv(const std::string& name, const std::string& value) {
  // nghttp2 copies names and values on submit; it only reads through these pointers.
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Requests flow as Read, then OnRead, which feeds nghttp2 and lets its callbacks fill streams_ and
// ready_. DispatchReady then sends Jobs to the workers, and each Job comes back through
// SubmitResponse and Settle. Output flows from Flush, through one async_write at a time, back to
// Flush. Every pending handler and every Job holds a shared_ptr, so the session lives until the
// last of them ends.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(TlsSocket stream, std::string peer, std::shared_ptr<const Shared> shared,
               Dispatcher& dispatcher)
      : shared_(std::move(shared)),
        token_(*shared_),
        stream_(std::move(stream)),
        dispatcher_(dispatcher),
        peer_(std::move(peer)),
        read_buf_(std::make_unique<std::uint8_t[]>(kReadSize)) {}

  // `this` becomes nghttp2's user_data, which is how every static callback gets back to the
  // session through Self. The callbacks object is freed when Start returns.
  void Start() {
    H2Callbacks callbacks;
    {
      nghttp2_session_callbacks* raw = nullptr;
      if (nghttp2_session_callbacks_new(&raw) != 0) return Close();
      callbacks.reset(raw);
    }
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), &OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &OnFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), &OnFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &OnStreamClose);
    nghttp2_session* raw = nullptr;
    if (nghttp2_session_server_new(&raw, callbacks.get(), this) != 0) {
      return Close();
    }
    session_.reset(raw);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeaderListLimit)},
    };
    // This only queues SETTINGS. The Flush below writes it together with the window update, while
    // the read started just before it already waits for the client's preface.
    nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // Stream id 0 means the connection window, which is raised to kWindow so that all streams
    // together can have that much in flight.
    nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0, kWindow);
    Read();
    Flush();
  }

 private:
  // One request of a stream on its way through the workers. If the stream is gone by the time
  // the reply is back, the reply is dropped.
  class Job final : public HandlerJob {
   public:
    // The shared_ptr keeps the session, and thus `closed_` and `streams_`, alive until the job
    // ends, even when the connection is already closed.
    Job(std::shared_ptr<Http2Session> session, std::int32_t id, Request req)
        : HandlerJob(session->dispatcher_),
          session_(std::move(session)),
          id_(id),
          req_(std::move(req)) {}

   private:
    bool Work() override {
      res_ = RunHandler(*session_->shared_, req_);
      return true;
    }
    void Complete() override {
      // SubmitResponse looks the id up again, so a stream the client reset meanwhile silently
      // drops the reply.
      if (!session_->closed_) session_->SubmitResponse(id_, std::move(res_));
    }
    // Responses submitted in Complete are only queued in nghttp2; this Flush is what writes them.
    void Settle() override { session_->Flush(); }

    const std::shared_ptr<Http2Session> session_;
    const std::int32_t id_;
    Request req_;
    Response res_;
  };

  // Held through unique_ptr so that the address given to nghttp2 as the data source stays fixed
  // while the map rehashes.
  struct Stream {
    Request req;
    std::string raw_path;
    // Header bytes counted as HPACK sizes them: name plus value plus 32 per field.
    std::size_t header_bytes = 0;
    bool head = false;
    bool too_large = false;
    // Guards ready_ against a second entry: MarkTooLarge can dispatch a stream before its
    // END_STREAM arrives.
    bool dispatched = false;
    bool remote_done = false;
    bool replied = false;  // the reply's last frame is sent
    bool reset_sent = false;
    std::size_t discarded = 0;  // body bytes thrown away after passing the bound
    std::string out;            // reply body
    std::size_t sent = 0;
  };

  static Http2Session& Self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  // Null for any id not in streams_: streams already closed, or frames that did not open a
  // request.
  Stream* Find(std::int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // nghttp2 callbacks. None of them may throw into C; a failed allocation ends the connection.

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) try {
    // Only a request's opening HEADERS creates a stream. Trailers (another category) and other
    // frames find an existing one or none.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_unique<Stream>();
    stream->req.http2 = true;
    Self(user_data).streams_[frame->hd.stream_id] = std::move(stream);
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user_data) try {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* st = Self(user_data).Find(frame->hd.stream_id);
    if (st == nullptr) return 0;
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > kHeaderListLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      st->req.method = std::move(v);
      st->head = st->req.method == "HEAD";
    } else if (n == ":path") {
      st->raw_path = std::move(v);
    } else if (n == ":authority") {
      // Stored as `host` so that handlers find the authority under the same name as in HTTP/1.1.
      st->req.headers.emplace_back("host", std::move(v));
    } else if (!n.empty() && n.front() == ':') {
      // :scheme, :protocol: nothing a handler reads
    } else if (n == "cookie") {
      // HTTP/2 may split one cookie header into several fields; handlers see it whole.
      const auto it = std::find_if(st->req.headers.begin(), st->req.headers.end(),
                                   [](const auto& h) { return h.first == "cookie"; });
      // Cookie fields `a=1` and `b=2` end up as one header `a=1; b=2`.
      if (it == st->req.headers.end()) {
        st->req.headers.emplace_back("cookie", std::move(v));
      } else {
        it->second += "; ";
        it->second += v;
      }
    } else {
      st->req.headers.emplace_back(std::string(n), std::move(v));
    }
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t len, void* user_data) try {
    auto& self = Self(user_data);
    Stream* st = self.Find(id);
    if (st == nullptr) return 0;
    // Past the bound, chunks are only counted. Once the reply is out, MaybeReset can end the
    // upload.
    if (st->too_large) {
      st->discarded += len;
      self.MaybeReset(id, *st);
      return 0;
    }
    // With a bound of 1000, a body of 900 and a chunk of 200, the stream is marked too large, the
    // 900 stored bytes are freed, and `discarded` becomes 1100.
    if (st->req.body.size() + len > self.shared_->max_body_bytes) {
      self.MarkTooLarge(id, *st);
      st->discarded = st->req.body.size() + len;
      return 0;
    }
    st->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) try {
    auto& self = Self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* st = self.Find(frame->hd.stream_id);
    if (st == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // A declared length beyond the bound is answered at once, before any DATA arrives.
      const std::string_view length = st->req.Header("content-length");
      // Only a plain run of 1 to 20 digits is checked. Twenty digits are treated as too large
      // without parsing, because stoull could overflow there, while any 19-digit number fits in 64
      // bits.
      if (!length.empty() && length.size() <= 20 &&
          std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        if (length.size() == 20 ||
            std::stoull(std::string(length)) > self.shared_->max_body_bytes) {
          self.MarkTooLarge(frame->hd.stream_id, *st);
        }
      }
    }
    // END_STREAM on the request's HEADERS or its last DATA completes the request. A stream already
    // dispatched by MarkTooLarge is not queued twice.
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      st->remote_done = true;
      if (!st->dispatched) {
        st->dispatched = true;
        self.ready_.push_back(frame->hd.stream_id);
      }
    }
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user_data) try {
    auto& self = Self(user_data);
    // Only a GOAWAY sent with an error is reported, with its debug data appended when there is
    // any.
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      std::string line = "HTTP/2 connection from " + self.peer_ +
                         " ended: " + nghttp2_http2_strerror(frame->goaway.error_code);
      if (frame->goaway.opaque_data_len > 0) {
        line += ": ";
        line.append(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                    frame->goaway.opaque_data_len);
      }
      ReportFault(line);
      return 0;
    }
    // The reply's last frame has left, so the discard limit may already be passed; MaybeReset is
    // checked at once.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      Stream* st = self.Find(frame->hd.stream_id);
      if (st != nullptr) {
        st->replied = true;
        self.MaybeReset(frame->hd.stream_id, *st);
      }
    }
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  // Erasing frees the Stream, including the reply body that ReadBody reads from. nghttp2 reads no
  // more data for a closed stream.
  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    // A handler still running for this stream finds it gone and its reply is dropped.
    Self(user_data).streams_.erase(id);
    return 0;
  }

  // Copies the next piece of the stored reply. A 40000-byte body read in 16384-byte requests gives
  // 16384, 16384, then 7232 with EOF set.
  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, st->out.size() - st->sent);
    std::memcpy(buf, st->out.data() + st->sent, n);
    st->sent += n;
    if (st->sent == st->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // The rest of an oversized body is read and thrown away, so that the client finishes its upload
  // and reads the reply; past a limit, the stream is reset instead (without error: the reply is
  // complete by then).
  void MaybeReset(std::int32_t id, Stream& st) {
    // A reset only happens after the whole reply was sent, while the client is still uploading,
    // once per stream, and only beyond kDiscardLimit discarded bytes.
    if (!st.replied || st.remote_done || st.reset_sent || st.discarded <= kDiscardLimit) return;
    st.reset_sent = true;
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
  }

  void MarkTooLarge(std::int32_t id, Stream& st) {
    st.too_large = true;
    st.req.body_too_large = true;
    // Swapping with an empty string also releases the capacity, which clear would keep.
    std::string().swap(st.req.body);
    // A too-large request is handed to a worker at once, without waiting for the rest of its body,
    // so the handler can answer with body_too_large set.
    if (!st.dispatched) {
      st.dispatched = true;
      ready_.push_back(id);
    }
  }

  // Hands the requests completed by the last read to the workers.
  void DispatchReady() {
    for (const std::int32_t id : ready_) {
      Stream* st = Find(id);
      if (st == nullptr) continue;
      // The request is moved out of the stream; raw_path stays behind, and the target is parsed
      // from it here.
      Request req = std::move(st->req);
      if (!ParseTarget(st->raw_path, req.path, req.query)) {
        // A malformed target is answered with 400 on the I/O thread, without a worker.
        SubmitResponse(id, BadRequest());
        continue;
      }
      jobs_.push_back(std::make_shared<Job>(shared_from_this(), id, std::move(req)));
    }
    ready_.clear();
    dispatcher_.Submit(jobs_);
  }

  void SubmitResponse(std::int32_t id, Response res) {
    Stream* st = Find(id);
    if (st == nullptr) return;  // the client reset the stream meanwhile
    std::vector<std::string> texts;
    // Exactly enough for `:status`, two entries per header and content-length, although nva is
    // only built after texts is complete anyway.
    texts.reserve(2 * res.headers.size() + 4);
    texts.emplace_back(":status");
    texts.emplace_back(std::to_string(res.status));
    for (const auto& [name, value] : res.headers) {
      if (!ValidFieldName(name) || isConnectionSpecific(name) ||
          EqualFold(name, "content-length")) {
        continue;
      }
      // HTTP/2 requires lowercase field names, so names are lowered before they are sent.
      texts.push_back(Lowered(name));
      texts.push_back(CleanFieldValue(value));
    }
    const bool bodiless = res.status == 204 || res.status == 304;
    if (!bodiless) {
      texts.emplace_back("content-length");
      texts.emplace_back(std::to_string(res.body.size()));
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(texts.size() / 2);
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
      nva.push_back(makeNv(texts[i], texts[i + 1]));
    }
    // nghttp2 pulls the body later through ReadBody, which reads from the Stream the provider
    // points at.
    st->out = std::move(res.body);
    st->sent = 0;
    nghttp2_data_provider provider{};
    provider.source.ptr = st;
    provider.read_callback = &ReadBody;
    // Without a provider nghttp2 ends the stream with the HEADERS frame. A HEAD request still gets
    // the content-length of the body it does not receive.
    const bool with_body = !st->out.empty() && !st->head && !bodiless;
    const int rv = nghttp2_submit_response(session_.get(), id, nva.data(), nva.size(),
                                           with_body ? &provider : nullptr);
    if (rv != 0) {
      ReportFault("HTTP/2 reply to " + peer_ + " not sent: " + nghttp2_strerror(rv));
      // A failed submit resets the stream, so the client is not left waiting for a reply.
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  void Read() {
    stream_.async_read_some(
        net::buffer(read_buf_.get(), kReadSize),
        [self = shared_from_this()](error_code ec, std::size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(error_code ec, std::size_t n) {
    if (closed_) return;
    if (ec) {
      if (!isPeerGone(ec)) {
        ReportFault("HTTP/2 connection from " + peer_ + " dropped: " + ec.message());
      }
      return Close();
    }
    // All n bytes are parsed here, and every callback above runs inside this call before it
    // returns.
    const ssize_t rv = nghttp2_session_mem_recv(session_.get(), read_buf_.get(), n);
    if (rv < 0) {
      ReportFault("HTTP/2 connection from " + peer_ +
                  " dropped: " + nghttp2_strerror(static_cast<int>(rv)));
      return Close();
    }
    // Callbacks during the parse may have queued frames, such as SETTINGS acknowledgements, resets
    // or 400 replies; Flush writes them together with anything else pending.
    DispatchReady();
    Flush();
    if (closed_) return;
    if (nghttp2_session_want_read(session_.get()) != 0) return Read();
    // Nothing more to read (GOAWAY either way): Flush closes once the rest is written.
    if (!writing_) Flush();
  }

  // Only one write is in flight at a time. The completion calls Flush again, so anything queued in
  // the meantime goes out next. Data from mem_send is only valid until the following call, which
  // is why it is copied into out_.
  void Flush() {
    if (writing_ || closed_) return;
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) {
        ReportFault("HTTP/2 connection from " + peer_ +
                    " dropped: " + nghttp2_strerror(static_cast<int>(n)));
        return Close();
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    // With nothing to write and nghttp2 wanting neither to read nor to write, the connection is
    // finished.
    if (out_.empty()) {
      if (nghttp2_session_want_read(session_.get()) == 0 &&
          nghttp2_session_want_write(session_.get()) == 0) {
        Close();
      }
      return;
    }
    writing_ = true;
    net::async_write(stream_, net::buffer(out_),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       self->writing_ = false;
                       if (self->closed_) return;
                       if (ec) {
                         // A peer that left with no streams open has simply ended the connection,
                         // and that is not reported.
                         if (!isPeerGone(ec) || !self->streams_.empty()) {
                           self->ReportDrop("client gone before the reply was written", ec);
                         }
                         return self->Close();
                       }
                       self->Flush();
                     });
  }

  void ReportDrop(std::string_view what, const error_code& ec) {
    ReportFault("HTTP/2 connection from " + peer_ + " dropped: " + std::string(what) + ": " +
                ec.message());
  }

  // Calling this more than once is harmless. Handlers that run after it return early once they see
  // closed_ set.
  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  const std::shared_ptr<const Shared> shared_;
  const ConnectionToken token_;
  TlsSocket stream_;
  Dispatcher& dispatcher_;
  const std::string peer_;
  std::unique_ptr<std::uint8_t[]> read_buf_;
  H2Session session_;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<std::int32_t> ready_;     // requests completed during the current read
  std::vector<WorkerPool::Task> jobs_;  // their trip to the workers, kept for its capacity
  std::string out_;
  // True while async_write is sending out_, which must not change until the write ends.
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

// The session must be owned by a shared_ptr before Start, because Start's read already calls
// shared_from_this.
void StartHttp2(TlsSocket stream, std::string peer, std::shared_ptr<const Shared> shared,
                Dispatcher& dispatcher) {
  std::make_shared<Http2Session>(std::move(stream), std::move(peer), std::move(shared), dispatcher)
      ->Start();
}

}  // namespace qv::https::detail
