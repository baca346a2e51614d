// Helpers shared by the discovery tests: a scratch directory and a capture of the log lines
// written while a test runs.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "server/pkg/log/log.h"

namespace qv::devices::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-discovery-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Sends log lines to a file for the life of the object, in the plain key=value form.
class LogCapture {
 public:
  LogCapture() : fd_(::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)) {
    log::SetPlainFormat();
    log::SetLevel(log::Level::kDebug);
    log::SetDestination(fd_);
  }
  ~LogCapture() {
    log::SetDestination(STDERR_FILENO);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() const { return ReadFile(dir_ / "log"); }

 private:
  TempDir dir_;
  int fd_;
};

}  // namespace qv::devices::testing
