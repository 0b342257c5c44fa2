/*
 * Supports tests that run a real program against real files. A scratch directory holds a run's
 * output or a test's data, git commands go through base::runProcess, and runBinary forks the
 * program itself so that it controls the whole environment and keeps stdout apart from stderr. The
 * captured stdout can then go to logMessages, which cuts it into messages.
 */
#include "e2e/e2e_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

namespace kbpush::e2e {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kbpush-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so afterwards pattern holds the name of the directory
  // made.
  char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which in a destructor would
  // end the test program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

GitRepo::GitRepo(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  // Naming the branch keeps the result independent of the user's init.defaultBranch.
  git({"init", "-q", "-b", "main"});
  git({"config", "user.name", "Test"});
  git({"config", "user.email", "test@example.com"});
  git({"config", "commit.gpgsign", "false"});
}

void GitRepo::write(const std::string& relativePath, const std::string& content) {
  fs::path target = dir_ / relativePath;
  fs::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary) << content;
}

void GitRepo::commit(const std::string& message, const std::string& date) {
  git({"add", "-A"});
  base::ProcessOptions options;
  // The dates travel as environment variables, which git() has no way to pass, so the commit calls
  // runProcess directly.
  options.extraEnv = {{"GIT_COMMITTER_DATE", date}, {"GIT_AUTHOR_DATE", date}};
  auto out = base::runProcess({"git", "-C", dir_.string(), "commit", "-q", "-m", message}, options);
  ASSERT_TRUE(out && out->succeeded()) << (out ? out->combined() : out.error().message());
}

std::string GitRepo::git(std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir_.string()});
  auto out = base::runProcess(args);
  EXPECT_TRUE(out && out->succeeded()) << (out ? out->combined() : out.error().message());
  return out ? out->out : std::string();
}

RunResult runBinary(const std::string& binary, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> environment;
  for (const char* keep : {"PATH", "HOME", "TZ"}) {
    if (const char* value = std::getenv(keep)) {
      environment.push_back(std::string(keep) + "=" + value);
    }
  }
  for (const auto& [name, value] : env) {
    environment.push_back(name + "=" + value);
  }
  // envp and argv only point into the strings, so both string vectors must be complete before
  // their pointers are taken.
  std::vector<char*> envp;
  for (auto& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> argvStrings = {binary};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argvStrings) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  // Output goes to files, so a large log cannot block the child.
  TempDir scratch;
  const std::string outPath = scratch.str() + "/out";
  const std::string errPath = scratch.str() + "/err";
  RunResult result;
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(binary.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; _exit skips the exit handlers and stdio buffers inherited
    // from the test process.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal follows the shell's convention: SIGKILL (9) gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  result.out = slurp(outPath);
  result.err = slurp(errPath);
  return result;
}

std::vector<std::string> logMessages(const std::string& out) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^ :]+:\d+: )");
  std::vector<std::string> messages;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    std::string line =
        out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // For "ab\ncd" start goes 0, 3, 5 and the loop ends; a final newline adds no empty message.
    start = end == std::string::npos ? out.size() : end + 1;
    std::smatch match;
    if (std::regex_search(line, match, prefix)) {
      messages.push_back(line.substr(match.length()));
    } else if (!messages.empty()) {
      messages.back() += "\n" + line;
    } else {
      // Text before any prefixed line starts a message of its own, and further unprefixed lines
      // join it.
      messages.push_back(line);
    }
  }
  return messages;
}

}  // namespace kbpush::e2e
