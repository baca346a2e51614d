#include "server/api/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "server/api/handlers.h"
#include "server/api/routes.h"
#include "server/devices/registry.h"
#include "server/pkg/https/server.h"
#include "server/pkg/log/log.h"
#include "server/version/version.h"

namespace qv::api {

namespace {

constexpr std::string_view kListenHost = "localhost";
constexpr std::uint16_t kListenPort = 10443;
constexpr std::string_view kListenAddr = "localhost:10443";

std::string requiredEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') log::Fatal("Missing setting ", name);
  return value;
}

// The file's path is a setting too, so neither it nor the content appears in the message.
std::string requiredFile(const char* name) {
  const std::string path = requiredEnv(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) log::Fatal("Unable to read setting ", name, ": ", std::strerror(errno));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) log::Fatal("Unable to read setting ", name, ": ", std::strerror(errno));
  if (content.empty()) log::Fatal("Missing setting ", name, ": the file is empty");
  return content;
}

// Written by the signal handler, read by the watcher thread: a pipe is one of the few things a
// handler may touch, and it wakes the watcher whichever thread the signal lands on.
int interrupt_pipe[2] = {-1, -1};

void onInterrupt(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(interrupt_pipe[1], &byte, 1);
  errno = saved;
}

// Waits for the first SIGINT, then ends the process at once: requests in progress are dropped
// and nothing needs saving (the device cache is written at the end of every scan).
[[noreturn]] void handleInterrupt() {
  char byte = 0;
  while (::read(interrupt_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  log::Info("Shutting down...");
  ::_exit(1);
}

void startInterruptWatcher() {
  if (::pipe2(interrupt_pipe, O_CLOEXEC) != 0) {
    log::Fatal("Unable to watch for the interrupt signal: ", std::strerror(errno));
  }
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0) {
    log::Fatal("Unable to watch for the interrupt signal: ", std::strerror(errno));
  }
  std::thread(handleInterrupt).detach();
}

std::shared_ptr<devices::Registry> initDeviceRegistry() {
  auto registry = std::make_shared<devices::Registry>(devices::newDefaultFinder());
  registry->AddEventCallback([](std::string_view event) { log::Info("Device registry: ", event); });
  return registry;
}

// A page that is already waiting for the service (it retries until the port answers) connects the
// moment the port is served, and its handshake and first request take a few milliseconds. The
// scan's command and threads, started at that moment too, made them about 1.5 ms slower on two
// cores, and a lower priority for discovery (even the idle class) did not help; holding it back
// does. Nothing waits for the pause: a lookup made during it runs the first refresh itself, and
// this thread then finds it done.
constexpr std::chrono::milliseconds kFirstRefreshPause{100};

void startInitialRefresh(std::shared_ptr<devices::Registry> registry) {
  // The first refresh runs while the server serves; every lookup waits for it.
  std::thread([registry = std::move(registry)] {
    // Discovery yields the processor to requests (the threads and the commands it starts
    // inherit this); it waits on the network, not on the processor.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    std::this_thread::sleep_for(kFirstRefreshPause);
    registry->InitialRefresh();
  }).detach();
}

std::unique_ptr<https::Server> newServer(const Settings& settings,
                                         std::shared_ptr<devices::Registry> registry) {
  const auto routes = newRouter(std::move(registry), {settings.authUser, settings.authPassword});
  const auto certificate = getCertificate(settings);
  if (!certificate) log::Fatal(certificate.error());
  https::Options options;
  options.host = std::string(kListenHost);
  options.port = kListenPort;
  // The parsed pair only: the server does not need the texts again.
  options.cert = certificate->cert;
  options.key = certificate->key;
  options.max_body_bytes = kMaxBodyBytes;
  auto server = https::Server::Create(std::move(options), handler(routes));
  if (!server) log::Fatal(server.error());
  return std::move(server).value();
}

}  // namespace

Settings SettingsFromEnvironment() {
  Settings settings;
  settings.certData = requiredFile("QV_CERT_FILE");
  settings.keyData = requiredFile("QV_KEY_FILE");
  settings.authUser = requiredEnv("QV_AUTH_USER");
  settings.authPassword = requiredEnv("QV_AUTH_PASSWORD");
  return settings;
}

void StartServer(Settings settings) {
  startInterruptWatcher();
  // The port is taken before the TLS set-up, so that a client that comes meanwhile waits for it
  // instead of being refused; a failure is still reported where it always was.
  auto listener = https::Listener::Open(std::string(kListenHost), kListenPort);
  auto registry = initDeviceRegistry();
  const auto server = newServer(settings, registry);
  // Only now: started earlier, discovery's threads and commands slowed the TLS set-up that the
  // first request waits for by a few milliseconds, and it takes seconds anyway.
  startInitialRefresh(std::move(registry));
  log::Info("Quorvane Zirider API server v", version::kVersion, " starting on ", kListenAddr);
  if (!listener) log::Fatal(listener.error());
  if (const auto listening = server->Listen(std::move(*listener)); !listening) {
    log::Fatal(listening.error());
  }
  const auto served = server->Serve();
  if (!served) log::Fatal(served.error());
  log::Fatal("HTTPS server stopped");
}

}  // namespace qv::api
