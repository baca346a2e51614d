// Serves one simulated device's ports on one address with plain sockets and threads. Every wait
// is bounded and rechecks the stop flag, so Stop ends all listeners and connections promptly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/devsim/roles.h"

namespace qv::devsim {

// Reported once per accepted connection, when it has been closed.
struct ConnectionEvent {
  std::uint16_t port = 0;
  std::uint64_t seq = 0;           // acceptance order over all ports, from 1
  std::size_t bytes_received = 0;  // what the client sent
  std::string record_path;         // the print job file, when one was written
};

struct SimOptions {
  std::string address;     // dotted IPv4 address to bind
  std::string record_dir;  // print-port jobs go here; empty keeps nothing
  // Called from connection threads; must be safe for concurrent calls.
  std::function<void(const ConnectionEvent&)> on_closed;
};

class Simulator {
 public:
  Simulator(Role role, SimOptions options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds every port of the role; on failure nothing stays bound and the text says why.
  std::optional<std::string> Start();
  // Closes the listeners and waits for every connection thread to end.
  void Stop();
  // The port that service `index` of the role is bound to (differs when the role asked for 0).
  std::uint16_t BoundPort(std::size_t index) const;

 private:
  struct Listener;
  void AcceptLoop(Listener& listener);
  void Serve(const Service& service, int fd, std::uint64_t seq);

  Role role_;
  SimOptions options_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> next_seq_{1};
  std::vector<std::unique_ptr<Listener>> listeners_;
};

}  // namespace qv::devsim
