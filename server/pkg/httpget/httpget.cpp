#include "server/pkg/httpget/httpget.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
// The URL library is otherwise a compiled one; this is its single translation unit here.
#include <boost/url/src.hpp>
#include <optional>
#include <utility>

namespace qv::httpget {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Devices with many cookies or long server strings still fit; the parser's default is 8 KiB.
constexpr std::uint32_t kHeaderLimit = 100 * 1024;

bool isFollowed(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One call's whole state. Everything runs on the call's own io_context, on the calling thread, so
// no locking; when run() returns no operation is pending and the socket is closed.
class getOp {
 public:
  getOp(const Limits& limits, net::io_context& ioc)
      : limits_(limits),
        ioc_(ioc),
        deadline_(std::chrono::steady_clock::now() + limits.overall),
        resolver_(ioc),
        resolve_timer_(ioc) {}

  void start(std::string_view url) {
    auto parsed = urls::parse_uri(url);
    if (!parsed) return fail("invalid URL: " + parsed.error().message());
    url_ = *parsed;
    hop();
  }

  util::Result<Reply> result() && {
    if (error_) return util::Error(std::move(*error_));
    return std::move(reply_);
  }

 private:
  void fail(std::string text) {
    error_ = std::move(text);
    close();
  }

  void close() {
    if (!stream_) return;
    error_code ignored;
    stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_->close();
  }

  // One request on a fresh connection to the current URL.
  void hop() {
    close();
    stream_.emplace(ioc_);
    buffer_.clear();
    url_.remove_fragment();
    if (url_.scheme_id() != urls::scheme::http) return fail("unsupported protocol");
    if (url_.host_type() == urls::host_type::none || url_.encoded_host().empty()) {
      return fail("no host in URL");
    }
    const std::uint16_t port = url_.has_port() ? url_.port_number() : 80;
    if (port == 0) return fail("invalid port in URL");

    if (url_.host_type() == urls::host_type::ipv4) {
      return connect(
          {tcp::endpoint(net::ip::address_v4(url_.host_ipv4_address().to_bytes()), port)});
    }
    if (url_.host_type() == urls::host_type::ipv6) {
      return connect(
          {tcp::endpoint(net::ip::address_v6(url_.host_ipv6_address().to_bytes()), port)});
    }
    if (url_.host_type() != urls::host_type::name) return fail("unsupported host in URL");
    // The lookup itself cannot be interrupted: a stuck system resolver holds the call until it
    // gives up, but the reply is a failure once the limit has passed.
    resolve_timer_.expires_at(deadline_);
    resolve_timer_.async_wait([this](error_code ec) {
      if (!ec) resolver_.cancel();
    });
    resolver_.async_resolve(url_.host_name(), std::to_string(port),
                            [this](error_code ec, const tcp::resolver::results_type& results) {
                              resolve_timer_.cancel();
                              if (ec || std::chrono::steady_clock::now() >= deadline_) {
                                return fail("lookup failed: " + (ec ? ec.message() : "timeout"));
                              }
                              connect(std::vector<tcp::endpoint>(results.begin(), results.end()));
                            });
  }

  void connect(std::vector<tcp::endpoint> endpoints) {
    endpoints_ = std::move(endpoints);
    stream_->expires_at(deadline_);
    stream_->async_connect(endpoints_, [this](error_code ec, const tcp::endpoint&) {
      if (ec) return fail("connect: " + ec.message());
      write();
    });
  }

  void write() {
    request_ = {};
    request_.method(http::verb::get);
    request_.version(11);
    // Built from the parts: the library's own target accessor fails its size check on a URL
    // resolved from a reference with dot segments ("b/../c").
    std::string target(url_.encoded_path());
    if (target.empty() || target.front() != '/') target.insert(0, "/");
    if (url_.has_query()) target += "?" + std::string(url_.encoded_query());
    request_.target(target);
    request_.set(http::field::host, url_.encoded_host_and_port());
    stream_->expires_at(deadline_);
    http::async_write(*stream_, request_, [this](error_code ec, std::size_t) {
      if (ec) return fail("write: " + ec.message());
      readHeader();
    });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // Only the start of the body is ever read, so its announced size does not matter.
    parser_->body_limit(boost::none);
    stream_->expires_at(deadline_);
    http::async_read_header(*stream_, buffer_, *parser_, [this](error_code ec, std::size_t) {
      if (ec) return fail("read header: " + ec.message());
      const unsigned status = parser_->get().result_int();
      // An interim reply precedes the real one on the same connection.
      if (status >= 100 && status < 200 && status != 101) return readHeader();
      const auto location = parser_->get().find(http::field::location);
      if (isFollowed(status) && location != parser_->get().end()) {
        return redirect(location->value());
      }
      readBody();
    });
  }

  void redirect(std::string_view location) {
    if (redirects_ == limits_.maxRedirects) {
      return fail("stopped after " + std::to_string(redirects_) + " redirects");
    }
    ++redirects_;
    auto ref = urls::parse_uri_reference(location);
    if (!ref) return fail("invalid redirect location: " + ref.error().message());
    urls::url next;
    if (auto resolved = urls::resolve(url_, *ref, next); !resolved) {
      return fail("invalid redirect location: " + resolved.error().message());
    }
    url_ = std::move(next);
    hop();
  }

  // The single body read: bytes the header read already buffered count as it; only when there are
  // none does it wait on the socket. Chunk framing is not body, so a step that consumed only a
  // chunk's size line goes on to the chunk's data.
  void readBody() {
    if (parser_->is_done()) return finish({});
    body_.resize(limits_.bodyReadSize);
    auto& body = parser_->get().body();
    body.data = body_.data();
    body.size = body_.size();
    body.more = true;
    readSomeBody();
  }

  void readSomeBody() {
    stream_->expires_at(deadline_);
    http::async_read_some(*stream_, buffer_, *parser_, [this](error_code ec, std::size_t) {
      // A full buffer is the read succeeding.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return fail("read body: " + ec.message());
      const std::size_t delivered = body_.size() - parser_->get().body().size;
      if (delivered == 0 && !parser_->is_done()) return readSomeBody();
      body_.resize(delivered);
      finish(std::move(body_));
    });
  }

  void finish(std::string body) {
    reply_.status = parser_->get().result_int();
    for (const auto& field : parser_->get()) {
      reply_.fields.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    reply_.body = std::move(body);
    close();
  }

  const Limits limits_;
  net::io_context& ioc_;
  const std::chrono::steady_clock::time_point deadline_;
  tcp::resolver resolver_;
  net::steady_timer resolve_timer_;
  urls::url url_;
  int redirects_ = 0;
  std::vector<tcp::endpoint> endpoints_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> request_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::string body_;
  Reply reply_;
  std::optional<std::string> error_;
};

}  // namespace

util::Result<Reply> Get(std::string_view url, const Limits& limits) {
  net::io_context ioc(1);
  getOp op(limits, ioc);
  op.start(url);
  ioc.run();
  return std::move(op).result();
}

}  // namespace qv::httpget
