// The service's entry: reads the command line, sets up logging, registers the device finders and
// hands over to the HTTPS service, which never returns.
#include <cstdio>
#include <string_view>
#include <vector>

#include "server/api/server.h"
#include "server/cmd/qv-connect/options.h"
#include "server/devices/network_finder.h"
#include "server/pkg/log/log.h"

namespace {

// Plain calls in their required order: registration from static initialisers would be lost,
// since a static library drops object files that nothing references.
void registerFinderFactories() {
  // The network finder comes first: its devices win over a print queue with the same id.
  qv::devices::RegisterNetworkDeviceFinder();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view program = argc > 0 ? argv[0] : "qv-connect";
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const qv::cmd::CommandLine command_line = qv::cmd::ParseCommandLine(program, args);
  if (!command_line.options) {
    std::fputs(command_line.message.c_str(), stderr);
    return command_line.exit_status;
  }
  qv::cmd::SetUpLogging(*command_line.options);

  registerFinderFactories();
  qv::api::StartServer(qv::api::SettingsFromEnvironment());
}
