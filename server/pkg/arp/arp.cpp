/*
 * Runs a command directly and captures its standard output, then turns `arp -an` output into a map
 * from IPv4 address text to a normalised MAC. ExecRunner::Run spawns the command through PATH with
 * stdin and stderr on /dev/null and stdout on a pipe, reads the pipe to end of file, then reaps
 * the child and judges its exit status. ParseTable splits each line into whitespace fields and
 * passes the fourth to normalizeMACAddr. Table joins the two through a CommandRunner, so a test
 * can supply canned output instead of a real process.
 */
#include "server/pkg/arp/arp.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "server/pkg/util/try_close.h"

extern char** environ;

namespace qv::arp {
namespace {

// posix_spawn file actions, released on every way out.
class FileActions {
 public:
  // ok_ records whether init succeeded, so the destructor destroys only actions that were
  // initialised, whichever return path Run takes.
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// Splits on runs of whitespace, so leading, trailing or repeated spaces and tabs yield no empty
// fields: "  a\tb " gives {"a", "b"}. The views point into `line` and are valid only while that
// text lives.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

util::Result<std::string> ExecRunner::Run(const std::string& command,
                                          const std::vector<std::string>& args) const {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child except as fd 1, since dup2 clears the flag
  // on the copy it makes.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return util::Error("exec: " + command + ": " + std::strerror(errno));
  }
  int read_fd = pipe_fds[0];
  int write_fd = pipe_fds[1];

  FileActions actions;
  if (!actions.ok() ||
      posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), write_fd, 1) != 0 ||
      posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) != 0) {
    util::TryClose(read_fd);
    util::TryClose(write_fd);
    return util::Error("exec: " + command + ": cannot prepare the child's files");
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_err =
      posix_spawnp(&pid, command.c_str(), actions.get(), nullptr, argv.data(), environ);
  // The parent must drop its own write end before reading, or the pipe keeps a writer open and
  // read never reports end of file.
  util::TryClose(write_fd);
  if (spawn_err != 0) {
    util::TryClose(read_fd);
    return util::Error("exec: \"" + command + "\": " + std::strerror(spawn_err));
  }

  std::string output;
  char chunk[4096];
  for (;;) {
    // EINTR retries the read; end of file or any other error ends the output, and the exit status
    // below still decides the result.
    const ssize_t n = ::read(read_fd, chunk, sizeof chunk);
    if (n > 0) {
      output.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  util::TryClose(read_fd);

  int status = 0;
  // Reaping after the pipe is drained keeps a child that fills the pipe from blocking before it
  // can exit.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return util::Error("wait: " + command + ": " + std::strerror(errno));
  }
  // Only exit status 0 returns the output; `false` gives "false: exit status 1", and a killed
  // child reports its signal number.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  if (WIFEXITED(status)) {
    return util::Error(command + ": exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return util::Error(command + ": ended by signal " + std::to_string(WTERMSIG(status)));
}

std::string normalizeMACAddr(std::string_view mac) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = mac.find_first_of("-:", start);
    // For the last part `end` is npos, which as a length means the rest of the text.
    std::string part(mac.substr(start, end == std::string_view::npos ? end : end - start));
    for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only parts shorter than two characters are padded, so "" becomes "00" and "abc" stays "abc".
    if (part.size() < 2) part.insert(0, 2 - part.size(), '0');
    // `start` is past a separator for every part after the first, so a colon goes before each of
    // those parts only.
    if (start > 0) out.push_back(':');
    out += part;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

MACTable ParseTable(std::string_view output) {
  MACTable table;
  std::size_t start = 0;
  // `<=` lets a last line without a trailing newline be parsed; output ending in '\n' gives one
  // final empty line that adds nothing.
  while (start <= output.size()) {
    const std::size_t end = output.find('\n', start);
    const std::string_view line =
        output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto f = fields(line);
    // An unresolved entry has no MAC: BSD's arp says "(incomplete)", net-tools "<incomplete>".
    if (f.size() >= 4 && f[3] != "(incomplete)" && f[3] != "<incomplete>") {
      std::string address;
      for (char c : f[1]) {
        if (c != '(' && c != ')') address.push_back(c);
      }
      table[address] = normalizeMACAddr(f[3]);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return table;
}

std::optional<MACTable> Table(const CommandRunner& runner) {
  auto output = runner.Run("arp", {"-an"});
  // The run's error text is dropped; callers see only that no table exists.
  if (!output) return std::nullopt;
  return ParseTable(output.value());
}

std::optional<MACTable> Table() { return Table(ExecRunner{}); }

}  // namespace qv::arp
