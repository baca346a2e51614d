// devsim: stands in for one piece of counter hardware on a test network. Run one per simulated
// host, bound to that host's address; it serves until SIGTERM or SIGINT.

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "tools/devsim/roles.h"
#include "tools/devsim/sim.h"

namespace {

// Joins the role names with commas, so the help text always lists what RoleNames returns.
void Usage() {
  std::string roles;
  for (const auto name : qv::devsim::RoleNames())
    roles += std::string(roles.empty() ? "" : ", ") + std::string(name);
  std::fprintf(stderr,
               "usage: devsim --role ROLE --address IPV4 [--model MODEL] [--record-dir DIR]\n"
               "              [--ready-file PATH]\n"
               "roles: %s\n"
               "  --model       the Star printer's model in its telnet banner (default TSP143)\n"
               "  --record-dir  every print-port connection that sends data becomes DIR/job-N.bin\n"
               "  --ready-file  created once every port is listening\n",
               roles.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string role_name, address, record_dir, ready_file;
  qv::devsim::RoleOptions role_options;
  // Every option takes a value. -h or --help prints usage and exits 0, as long as no earlier
  // argument stopped the parse.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    }
    // An option at the end with no value is an error: "devsim --role" exits 2.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "devsim: %s needs a value\n", argv[i]);
      Usage();
      return 2;
    }
    // The value is taken before the option name is checked, so the error for an unknown option
    // names argv[i - 1].
    const std::string value = argv[++i];
    if (arg == "--role") {
      role_name = value;
    } else if (arg == "--address") {
      address = value;
    } else if (arg == "--model") {
      role_options.model = value;
    } else if (arg == "--record-dir") {
      record_dir = value;
    } else if (arg == "--ready-file") {
      ready_file = value;
    } else {
      std::fprintf(stderr, "devsim: unknown option %s\n", argv[i - 1]);
      Usage();
      return 2;
    }
  }
  // The role is checked first, so a missing role is reported even when the address is missing too.
  auto role = qv::devsim::MakeRole(role_name, role_options);
  if (!role || address.empty()) {
    std::fprintf(stderr, "devsim: %s\n",
                 role ? "--address is required" : "unknown or missing --role");
    Usage();
    return 2;
  }

  // Signals are taken synchronously by this thread alone; every thread started later inherits
  // the mask, so none of them is interrupted.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Line buffering sends each status line to a pipe as soon as it is printed, so a script reading
  // stdout sees it at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::mutex out_mu;
  qv::devsim::SimOptions options;
  options.address = address;
  options.record_dir = record_dir;
  // Runs on connection threads; the mutex keeps concurrent lines whole. out_mu and address are
  // declared before sim, so they outlive it.
  options.on_closed = [&out_mu, &address](const qv::devsim::ConnectionEvent& e) {
    std::lock_guard lock(out_mu);
    // Prints, for example, "devsim ADDR:9100 connection 3 closed, 120 bytes received, job
    // DIR/job-000003.bin". Without a job, the line ends after "received".
    std::printf("devsim %s:%u connection %llu closed, %zu bytes received%s%s\n", address.c_str(),
                e.port, static_cast<unsigned long long>(e.seq), e.bytes_received,
                e.record_path.empty() ? "" : ", job ", e.record_path.c_str());
  };
  qv::devsim::Simulator sim(*role, std::move(options));
  if (const auto error = sim.Start()) {
    std::fprintf(stderr, "devsim: %s\n", error->c_str());
    return 1;
  }
  // The file is created only after Start has bound every port and called listen on it, so a script
  // waiting for the file can connect at once.
  if (!ready_file.empty()) {
    std::FILE* f = std::fopen(ready_file.c_str(), "w");
    if (f == nullptr) {
      std::fprintf(stderr, "devsim: cannot create %s: %s\n", ready_file.c_str(),
                   std::strerror(errno));
      return 1;
    }
    std::fclose(f);
  }
  std::printf("devsim %s listening on %s\n", role->name.c_str(), address.c_str());

  int sig = 0;
  // Blocks until SIGTERM or SIGINT, which the mask above kept pending for this call. Stop then
  // joins every thread before the process exits.
  sigwait(&signals, &sig);
  sim.Stop();
  return 0;
}
