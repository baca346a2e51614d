// A stand-in for the service under HTTP load: the HTTPS server and router answering GET / with
// the status reply, with the service's own reply headers. Used by http_bench.sh until the
// service binary exists, and to profile the server without device code around it.
//
//   https_echo_server --cert FILE --key FILE [--host 127.0.0.1] [--port 18445] [--threads N]
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "server/pkg/https/server.h"
#include "server/pkg/router/router.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  // Few malloc arenas: the handler threads come and go, and each arena costs resident memory.
  mallopt(M_ARENA_MAX, 2);
  qv::https::Options options;
  options.host = "127.0.0.1";
  options.port = 18445;
  std::string cert_file, key_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--cert") {
      cert_file = value;
    } else if (flag == "--key") {
      key_file = value;
    } else if (flag == "--host") {
      options.host = value;
    } else if (flag == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (flag == "--threads") {
      options.io_threads = std::stoi(value);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  options.cert_pem = readFile(cert_file);
  options.key_pem = readFile(key_file);

  qv::router::Router router;
  router.Add("GET", "/", 0);
  auto server = qv::https::Server::Create(options, [&router](qv::https::Request& req) {
    qv::https::Response res;
    res.Set("Content-Type", "application/json");
    const auto match = router.Lookup(req.method, req.path);
    if (match.kind == qv::router::Match::Kind::kFound) {
      res.body = "{\"data\":{\"status\":\"ok\",\"version\":\"6.25.0\"}}\n";
    } else {
      res.status = 404;
      res.Set("Content-Type", "text/plain; charset=utf-8");
      res.body = "404 page not found\n";
    }
    return res;
  });
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  if (auto st = server.value()->Listen(); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  std::signal(SIGTERM, [](int) { std::_Exit(0); });
  std::signal(SIGINT, [](int) { std::_Exit(0); });
  std::fprintf(stderr, "listening on %s:%u\n", options.host.c_str(), server.value()->Port());
  const auto st = server.value()->Serve();
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
