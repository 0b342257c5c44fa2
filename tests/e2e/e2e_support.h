// What the end-to-end tests share: temporary directories, git repositories
// with fixed dates, running a built binary, and reading its log output.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"

namespace kbpush::e2e {

// A directory under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A git working copy with a fixed identity; every commit takes the date it
// is given (committer and author), so tests can expect exact times.
class GitRepo {
 public:
  explicit GitRepo(std::filesystem::path dir);
  const std::filesystem::path& dir() const { return dir_; }
  void write(const std::string& relativePath, const std::string& content);
  // Stages everything and commits with the given ISO 8601 date.
  void commit(const std::string& message, const std::string& date);
  // Runs git in the repository; fails the test on a non-zero exit.
  std::string git(std::vector<std::string> args);

 private:
  std::filesystem::path dir_;
};

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs a binary with the given arguments and exactly the environment given
// (plus PATH and HOME from the test's own environment).
RunResult runBinary(const std::string& binary, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env = {});

// The messages of log lines ("YYYY/MM/DD HH:MM:SS file:line: message"); a
// message holding a newline spans several output lines and stays whole.
std::vector<std::string> logMessages(const std::string& out);

}  // namespace kbpush::e2e
