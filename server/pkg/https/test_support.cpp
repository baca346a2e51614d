/*
 * Test helpers for the HTTPS server: a self-signed EC certificate for localhost, a temporary
 * directory removed with its contents on destruction, a child process whose stdout and stderr are
 * captured through one pipe, a raw TCP client that can speak TLS with a chosen ALPN protocol, and
 * an HTTP/2 client built on nghttp2 over that raw client. Waits are bounded by steady-clock
 * deadlines that remainingMs turns into poll timeouts, so each loop stops once its whole limit is
 * spent. H2Client queues frames in its nghttp2 session: Flush writes them to the socket, and
 * RunUntil alternates flushing, checking the caller's condition and feeding received bytes back
 * into the session.
 */
#include "server/pkg/https/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Handed to posix_spawnp so the child inherits the test's environment.
extern char** environ;

namespace qv::https::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Adapts an OpenSSL free function to unique_ptr, so every object is freed on each exit path,
// including the throws in MakeSelfSigned.
template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Fn(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// BIO_get_mem_data returns the length and points data into a buffer the BIO still owns, so the
// text is copied out before the BIO is freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Clamps to 0 once the deadline has passed, and callers read 0 as time up; the cast truncates, so
// 0.7 ms left also counts as 0.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// Returns the certificate and the unencrypted private key, both as PEM text; only key generation
// and signing failures throw.
KeyPair MakeSelfSigned() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) throw std::runtime_error("key generation failed");
  // The version field counts from zero, so 2 is X.509 v3, the version that may carry the
  // subject-alternative-name extension added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago until a day ahead, so a small clock difference cannot make the
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  // Covers both the name and the loopback address, so a client may connect by either and still
  // match.
  ExtPtr san(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"));
  X509_add_ext(cert.get(), san.get(), -1);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("sign failed");
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bioText(cert_bio.get()), bioText(key_bio.get())};
}

TempDir::TempDir() {
  // mkdtemp overwrites the XXXXXX in place, so pattern holds the created directory's path
  // afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "https_test.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view name, std::string_view content) const {
  const std::string file = path_ + "/" + std::string(name);
  std::ofstream(file, std::ios::binary)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  return file;
}

// A missing or empty file yields an empty string.
std::string TempDir::Read(std::string_view name) const {
  std::ifstream in(path_ + "/" + std::string(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The pipe's write end becomes both fd 1 and fd 2, so stdout and stderr interleave in output_;
// stdin reads /dev/null, so the child never waits on the test's input.
Subprocess::Subprocess(const std::vector<std::string>& argv) {
  int fds[2];
  // O_CLOEXEC keeps the original pipe ends out of the child; only the dup2 copies on 1 and 2
  // survive exec.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Once the parent's copy of the write end is closed, read returns 0 as soon as the child closes
  // its own copies, which is how Wait and ReadSome detect the end.
  close(fds[1]);
  fd_ = fds[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

Subprocess::~Subprocess() {
  Kill();
  if (fd_ >= 0) close(fd_);
}

// True when the pipe may still deliver (data read, or poll timed out or failed), false once read
// reports end of file or an error; at most 4096 bytes per call.
bool Subprocess::ReadSome(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return true;
  char buf[4096];
  const ssize_t n = read(fd_, buf, sizeof buf);
  if (n <= 0) return false;
  output_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// output_ accumulates across calls, so a needle that arrived earlier matches at once; on end of
// file the text read so far gets one last check.
bool Subprocess::WaitForOutput(std::string_view needle, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (output_.find(needle) == std::string::npos) {
    const int left = remainingMs(deadline);
    if (left == 0) return false;
    if (!ReadSome(std::chrono::milliseconds(left)))
      return output_.find(needle) != std::string::npos;
  }
  return true;
}

// Drains the pipe up to end of file before reaping, so a child that writes more than the pipe
// holds cannot block; on timeout it is killed and -1 returned.
int Subprocess::Wait(std::chrono::milliseconds limit) {
  if (pid_ < 0) return -1;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const int left = remainingMs(deadline);
    if (left == 0) {
      Kill();
      return -1;
    }
    if (!ReadSome(std::chrono::milliseconds(left))) break;
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // A signal is reported as 128 plus its number, e.g. a SIGKILL gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reaps after SIGKILL so no zombie remains; pid_ of -1 makes later calls and the destructor do
// nothing.
void Subprocess::Kill() {
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::pair<int, std::string> Run(const std::vector<std::string>& argv,
                                std::chrono::milliseconds limit) {
  Subprocess p(argv);
  const int status = p.Wait(limit);
  return {status, p.output()};
}

// A null alpn leaves the connection as plain TCP; an empty one does TLS without an ALPN offer; any
// other value offers exactly that one protocol. ok_ stays false if connect or the handshake fails.
RawClient::RawClient(std::uint16_t port, const char* alpn) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  const int one = 1;
  // Disables Nagle's algorithm so small test frames leave at once.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (alpn == nullptr) {
    ok_ = true;
    return;
  }
  ctx_ = SSL_CTX_new(TLS_client_method());
  ssl_ = SSL_new(ctx_);
  if (*alpn != '\0') {
    // ALPN wire format is a length byte followed by the name, e.g. "h2" becomes the byte 2 then
    // "h2".
    std::string wire(1, static_cast<char>(std::strlen(alpn)));
    wire += alpn;
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  SSL_set_fd(ssl_, fd_);
  // A server that never answers the handshake must not hang the test.
  timeval tv{10, 0};
  // The receive timeout stays on the socket, so later blocking SSL_read and recv calls are bounded
  // by it as well.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ok_ = SSL_connect(ssl_) == 1;
}

RawClient::~RawClient() {
  Close();
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

void RawClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Empty when no TLS is in use or the server selected no protocol.
std::string RawClient::alpn() const {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  if (ssl_ != nullptr) SSL_get0_alpn_selected(ssl_, &p, &len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

// Loops because SSL_write and send may take only part of the data; MSG_NOSIGNAL turns a closed
// peer into an error instead of a SIGPIPE.
bool RawClient::Write(std::string_view data) {
  if (fd_ < 0) return false;
  while (!data.empty()) {
    const ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                      : send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawClient::WaitReadable(std::chrono::milliseconds limit) const {
  // Bytes already decrypted inside OpenSSL are invisible to poll on the socket; without this check
  // such data would wait out the whole limit.
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// One read of at most max bytes; timeout, close and error all give an empty string.
std::string RawClient::Read(std::size_t max, std::chrono::milliseconds limit) {
  if (fd_ < 0 || !WaitReadable(limit)) return {};
  std::string buf(max, '\0');
  const ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, buf.data(), static_cast<int>(max))
                                    : recv(fd_, buf.data(), max, 0);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

// closed is set only when a read returns 0 or fails; when time runs out it stays false and
// whatever arrived is returned.
std::string RawClient::ReadToEnd(bool& closed, std::chrono::milliseconds limit) {
  std::string all;
  closed = false;
  const auto deadline = Clock::now() + limit;
  while (fd_ >= 0) {
    const int left = remainingMs(deadline);
    if (left == 0 || !WaitReadable(std::chrono::milliseconds(left))) return all;
    char buf[16384];
    const ssize_t n =
        ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      return all;
    }
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

// The session is created only if TLS succeeded and the server picked h2. The callbacks file each
// reply under its stream id: :status parsed as a number, DATA appended to body, and on close the
// error code (0 for a normal close).
H2Client::H2Client(std::uint16_t port) : conn_(port, "h2") {
  if (!conn_.ok() || conn_.alpn() != "h2") return;
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
              void* user) {
        auto* self = static_cast<H2Client*>(user);
        if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
          self->replies_[frame->hd.stream_id].status =
              std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cbs, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
              std::size_t len, void* user) {
        static_cast<H2Client*>(user)->replies_[id].body.append(reinterpret_cast<const char*>(data),
                                                               len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cbs, [](nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
        auto& r = static_cast<H2Client*>(user)->replies_[id];
        r.closed = true;
        r.error_code = code;
        return 0;
      });
  // this is the user data the callbacks cast back; the session keeps its own copy of the
  // callbacks, so they are deleted right after.
  nghttp2_session_client_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  ok_ = Flush();
}

H2Client::~H2Client() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

// Returns the new stream id, or a negative nghttp2 error. nghttp2 copies the header names and
// values here; the body, read lazily during later Flush calls, is kept in uploads_ for the
// client's lifetime.
std::int32_t H2Client::Submit(const std::string& method, const std::string& path,
                              const std::string& body) {
  const std::string length = std::to_string(body.size());
  auto nv = [](const char* n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n)),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), std::strlen(n),
                      v.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const std::string scheme = "https", authority = "localhost";
  std::vector<nghttp2_nv> headers = {nv(":method", method), nv(":path", path),
                                     nv(":scheme", scheme), nv(":authority", authority)};
  if (body.empty()) {
    return nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), nullptr,
                                  nullptr);
  }
  headers.push_back(nv("content-length", length));
  auto upload = std::make_unique<Upload>();
  upload->data = body;
  nghttp2_data_provider provider{};
  provider.source.ptr = upload.get();
  // Hands out the body in pieces no larger than len, e.g. a 40000-byte body read with len 16384
  // gives 16384, 16384, then 7232 with the end-of-stream flag.
  provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len,
                              std::uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
    auto* u = static_cast<Upload*>(src->ptr);
    const std::size_t n = std::min(len, u->data.size() - u->offset);
    std::memcpy(buf, u->data.data() + u->offset, n);
    u->offset += n;
    if (u->offset == u->data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  const std::int32_t id =
      nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &provider, nullptr);
  uploads_[id] = std::move(upload);
  return id;
}

// Only queues the RST_STREAM frame; it goes out on the next Flush.
void H2Client::Reset(std::int32_t stream_id) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
}

// Each nghttp2_session_mem_send call yields the next serialized chunk; 0 means nothing is pending.
bool H2Client::Flush() {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!conn_.Write(
            std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)))) {
      return false;
    }
  }
}

// Flushes before testing done(), so queued requests and frames the session wants to answer with go
// out first; each read waits at most 100 ms, so done() is rechecked that often until the deadline.
bool H2Client::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (!Flush()) return false;
    if (done()) return true;
    const int left = remainingMs(deadline);
    if (left == 0) return false;
    const std::string in = conn_.Read(16384, std::chrono::milliseconds(std::min(left, 100)));
    if (in.empty()) continue;
    // Incoming frames fire the callbacks that fill replies_ and may queue replies such as SETTINGS
    // acknowledgements, sent by the next Flush.
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(in.data()),
                                 in.size()) < 0) {
      return false;
    }
  }
}

}  // namespace qv::https::testing
