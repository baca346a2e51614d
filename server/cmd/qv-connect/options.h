// The service's command line: the log file and the lowest level written, read with the usual
// single-dash option rules, and the logging set-up they ask for.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/pkg/util/result.h"

namespace qv::cmd {

struct Options {
  std::string output;  // log file path; empty keeps lines on standard error
  std::string log_level = "debug";
};

// What reading the command line decided: either options to start with, or an exit status with
// the text that goes to standard error first.
struct CommandLine {
  std::optional<Options> options;
  int exit_status = 0;  // 0 after a help request, 2 for a malformed command line
  std::string message;
};

// `args` excludes the program name. Parsing stops at the first argument that is not an option
// or after a bare "--"; the rest is ignored.
CommandLine ParseCommandLine(std::string_view program, std::span<const std::string_view> args);

// Each option with its help text, and its default where that is not empty.
std::string Usage(std::string_view program);

// Opens the log file for reading and appending, creating it with mode 0666 less the umask. An
// existing file keeps its content. The error names the path.
util::Result<int> OpenLogFile(const std::string& path);

// Sets the level and, when a log file is named, moves every later line into it in the plain
// form. An unknown level or a file that cannot be opened ends the process through fatal.
void SetUpLogging(const Options& options);

}  // namespace qv::cmd
