// Test helpers for the HTTPS server: a throw-away certificate, real client programs run as
// subprocesses with time limits, and small TLS clients that can misbehave on purpose.
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::https::testing {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
};
// A self-signed certificate for "localhost" and 127.0.0.1 with a fresh P-256 key.
KeyPair MakeSelfSigned();

// A directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Write(std::string_view name, std::string_view content) const;  // returns the path
  std::string Read(std::string_view name) const;

 private:
  std::string path_;
};

// A child program with standard output and error in one pipe. Killed if still running when the
// object goes.
class Subprocess {
 public:
  explicit Subprocess(const std::vector<std::string>& argv);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // Reads until `needle` is in the output; false when the limit passes or the output ends first.
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds limit);
  // Reads to the end and reaps the child; its exit status, or -1 if the limit passed (killed).
  int Wait(std::chrono::milliseconds limit);
  void Kill();
  const std::string& output() const { return output_; }

 private:
  // Reads what is available within the limit; false at end of output.
  bool ReadSome(std::chrono::milliseconds limit);
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
};

// Runs a program to completion within the limit: {exit status or -1, output}.
std::pair<int, std::string> Run(const std::vector<std::string>& argv,
                                std::chrono::milliseconds limit = std::chrono::seconds(30));

// A blocking TCP connection to 127.0.0.1, optionally with TLS; reads give up after a limit.
class RawClient {
 public:
  // Plain TCP when `alpn` is null; otherwise TLS offering that one protocol ("h2", "http/1.1"),
  // or no ALPN at all when it is empty.
  RawClient(std::uint16_t port, const char* alpn);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool ok() const { return ok_; }
  std::string alpn() const;
  bool Write(std::string_view data);
  // Up to `max` bytes; empty at end of stream, on error, or when nothing came within the limit.
  std::string Read(std::size_t max = 16384,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads until the peer closes or the limit passes; `closed` tells which.
  std::string ReadToEnd(bool& closed, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Close();

 private:
  bool WaitReadable(std::chrono::milliseconds limit) const;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// A minimal HTTP/2 client over RawClient, for what real clients will not do on request
// (resetting a stream while its handler runs).
class H2Client {
 public:
  struct Reply {
    int status = 0;
    std::string body;
    bool closed = false;
    std::uint32_t error_code = 0;  // of the stream's end: RST_STREAM code, 0 when clean
  };

  explicit H2Client(std::uint16_t port);
  ~H2Client();
  bool ok() const { return ok_; }
  std::int32_t Submit(const std::string& method, const std::string& path,
                      const std::string& body = "");
  void Reset(std::int32_t stream_id);
  // Exchanges frames until `done` holds; false if the limit passes or the connection ends.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
  const Reply& reply(std::int32_t id) { return replies_[id]; }

 private:
  struct Upload {
    std::string data;
    std::size_t offset = 0;
  };
  bool Flush();
  RawClient conn_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Reply> replies_;
  std::map<std::int32_t, std::unique_ptr<Upload>> uploads_;
  bool ok_ = false;
};

}  // namespace qv::https::testing
