/*
 * Parses the command line against a two-row option table, builds the usage text from that same
 * table, and applies the chosen options to the logger. Each row holds a pointer to the Options
 * member it fills, so parsing, the usage text and the defaults shown in it all go through that one
 * pointer. SetUpLogging sets the level before opening any file, then writes its notice to the
 * current destination, and only after that switches the format and destination.
 */
#include "server/cmd/qv-connect/options.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "server/pkg/log/log.h"

namespace qv::cmd {
namespace {

// field points at the Options member that a value is stored into, and Usage reads the default back
// through the same member.
struct OptionInfo {
  std::string_view name;
  std::string_view help;
  std::string Options::*field;
};

// Listed in the order the usage shows them.
const OptionInfo kOptions[] = {
    {"log-level", "log level (info, debug, error)", &Options::log_level},
    {"output", "log file path", &Options::output},
};

const OptionInfo* FindOption(std::string_view name) {
  for (const auto& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

CommandLine Malformed(std::string_view program, const std::string& complaint) {
  return {std::nullopt, 2, complaint + "\n" + Usage(program)};
}

}  // namespace

CommandLine ParseCommandLine(std::string_view program, std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A bare "-" or any word without a leading dash ends parsing, so {"-", "-output", "x"} leaves
    // output empty.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name = arg.substr(1);
    // name[0] exists because arg has at least two characters, which makes "--output" and "-output"
    // the same option.
    if (name[0] == '-') {
      if (name.size() == 1) break;  // "--" ends the options
      name.remove_prefix(1);
    }
    // Rejects a third dash, as in "---output", and an empty name before the equals, as in "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Malformed(program, "bad option syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    // Only the first '=' splits, so "-output=a=b" stores "a=b", and "-output=" stores an empty
    // value.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionInfo* option = FindOption(name);
    if (option == nullptr) {
      // Help is tested only after the table lookup fails, and only if it is reached before
      // anything stops parsing, so {"-x", "-h"} reports -x with status 2.
      if (name == "h" || name == "help") return {std::nullopt, 0, Usage(program)};
      return Malformed(program, "option provided but not defined: -" + std::string(name));
    }
    if (!value) {
      // The next argument is the value even when it starts with a dash.
      if (i + 1 == args.size()) {
        return Malformed(program, "option needs an argument: -" + std::string(name));
      }
      // The value is taken from the next argument even when it starts with a dash: {"-output",
      // "-log-level"} sets output to "-log-level".
      value = args[++i];
    }
    options.*(option->field) = std::string(*value);
  }
  return {std::move(options), 0, {}};
}

std::string Usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  const Options defaults;
  for (const auto& option : kOptions) {
    out += "  -" + std::string(option.name) + " string\n";
    out += "        " + std::string(option.help);
    // Defaults come from a default-constructed Options, so only log-level shows one ("debug").
    if (const std::string& def = defaults.*(option.field); !def.empty()) {
      out += " (default \"" + def + "\")";
    }
    out += '\n';
  }
  return out;
}

util::Result<int> OpenLogFile(const std::string& path) {
  // O_APPEND sends every write to the end of the file and never truncates it; O_CLOEXEC closes the
  // descriptor across exec.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return util::Error("open " + path + ": " +
                       std::error_code(errno, std::generic_category()).message());
  }
  return fd;
}

void SetUpLogging(const Options& options) {
  const auto level = log::ParseLevel(options.log_level);
  if (!level) log::Fatal(level.error());
  log::SetLevel(level.value());
  if (options.output.empty()) return;

  const auto fd = OpenLogFile(options.output);
  if (!fd) log::Fatal("Unable to open specified file for output: ", fd.error());
  // Said on standard error, where the operator is looking, before the lines move away from it.
  log::Info("Directing logs to file: ", options.output);
  log::SetPlainFormat();
  // The descriptor stays open for the life of the process.
  log::SetDestination(fd.value());
}

}  // namespace qv::cmd
