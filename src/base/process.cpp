// posix_spawn behind runProcess. The child gets /dev/null as input, a pipe
// each for its output and its errors, and no other descriptor of ours; the
// parent drains both pipes with poll() so neither can fill up and stall it.
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace kbpush::base {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Close-on-exec, so only the dup2'd copies in the child survive exec.
// Fails with the errno value.
std::expected<Pipe, int> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// System error texts in the lower-case form our messages use.
std::string errorText(int error) {
  std::string text = ::strerror(error);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string_view envName(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// The inherited environment with the extra variables set; a later extra
// entry wins over an earlier one with the same name.
std::vector<std::string> childEnvironment(const ProcessOptions& options) {
  const auto& extra = options.extraEnv;
  const auto overridden = [&](std::string_view name, std::size_t from) {
    for (std::size_t i = from; i < extra.size(); ++i) {
      if (extra[i].first == name) {
        return true;
      }
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!overridden(envName(*entry), 0)) {
      env.emplace_back(*entry);
    }
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    if (!overridden(extra[i].first, i + 1)) {
      env.push_back(extra[i].first + "=" + extra[i].second);
    }
  }
  return env;
}

std::vector<char*> pointerArray(std::vector<std::string>& items) {
  std::vector<char*> pointers;
  pointers.reserve(items.size() + 1);
  for (auto& item : items) {
    pointers.push_back(item.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

std::unexpected<Error> startFailure(const std::string& program, int error) {
  return failf("cannot start {}: {}", program, errorText(error));
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Reads both pipes until the child has closed them, keeping the order in
// which chunks arrived. Returns an errno value when reading fails.
int drainOutput(UniqueFd& out, UniqueFd& err, ProcessOutput& result) {
  std::string buffer(kReadChunk, '\0');
  std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          continue;
        }
        return errno;
      }
      if (n == 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
        continue;
      }
      const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
      const bool fromErr = i == 1;
      (fromErr ? result.err : result.out) += chunk;
      if (!result.runs.empty() && result.runs.back().fromErr == fromErr) {
        result.runs.back().size += chunk.size();
      } else {
        result.runs.push_back({fromErr, chunk.size()});
      }
    }
  }
  return 0;
}

// Returns an errno value when the child's status cannot be had (for one,
// when someone set SIGCHLD to be ignored and the kernel reaped it).
int waitForChild(pid_t pid, ProcessOutput& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
    result.coreDumped = WCOREDUMP(status);
  } else if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  }
  return 0;
}

}  // namespace

Result<std::string> findProgram(std::string_view name, std::string_view searchPath) {
  std::size_t start = 0;
  while (start <= searchPath.size()) {
    std::size_t end = searchPath.find(':', start);
    if (end == std::string_view::npos) {
      end = searchPath.size();
    }
    const std::string_view dir = searchPath.substr(start, end - start);
    start = end + 1;
    if (!dir.starts_with('/')) {
      continue;
    }
    std::string candidate(dir);
    if (!candidate.ends_with('/')) {
      candidate.push_back('/');
    }
    candidate += name;
    if (isExecutableFile(candidate)) {
      return candidate;
    }
  }
  return failf("{} not found in PATH", name);
}

std::string programSearchPath() {
  if (const char* path = std::getenv("PATH")) {
    return path;
  }
  // What execvp would search without PATH.
  std::string fallback(::confstr(_CS_PATH, nullptr, 0), '\0');
  ::confstr(_CS_PATH, fallback.data(), fallback.size());
  fallback.resize(std::strlen(fallback.c_str()));
  return fallback;
}

std::string ProcessOutput::combined() const {
  std::string text;
  text.reserve(out.size() + err.size());
  std::size_t outAt = 0;
  std::size_t errAt = 0;
  for (const Run& run : runs) {
    std::size_t& at = run.fromErr ? errAt : outAt;
    text.append(run.fromErr ? err : out, at, run.size);
    at += run.size;
  }
  return text;
}

std::string ProcessOutput::statusText() const {
  if (termSignal == 0) {
    return fmt::format("exit status {}", exitCode);
  }
  const char* description = ::sigdescr_np(termSignal);
  std::string text = description ? description : fmt::format("signal {}", termSignal);
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return fmt::format("signal: {}{}", text, coreDumped ? " (core dumped)" : "");
}

Result<ProcessOutput> runProcess(const std::vector<std::string>& argv,
                                 const ProcessOptions& options) {
  if (argv.empty()) {
    return fail("no program to run");
  }
  std::string program = argv.front();
  if (program.find('/') == std::string::npos) {
    auto found = findProgram(program, programSearchPath());
    if (!found) {
      return std::unexpected(found.error());
    }
    program = std::move(*found);
  }
  auto outPipe = makePipe();
  if (!outPipe) {
    return startFailure(program, outPipe.error());
  }
  auto errPipe = makePipe();
  if (!errPipe) {
    return startFailure(program, errPipe.error());
  }

  SpawnActions actions;
  // Descriptors that others in this process opened without close-on-exec
  // must not leak into the child (nor keep our pipes open through it).
  for (const int error : {
           ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY,
                                              0),
           ::posix_spawn_file_actions_adddup2(actions.get(), outPipe->write.get(), STDOUT_FILENO),
           ::posix_spawn_file_actions_adddup2(actions.get(), errPipe->write.get(), STDERR_FILENO),
           ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1),
       }) {
    if (error != 0) {
      return startFailure(program, error);
    }
  }

  // A program that ignores SIGPIPE for its sockets must not pass that on.
  SpawnAttributes attributes;
  sigset_t noSignals;
  sigset_t defaultSignals;
  ::sigemptyset(&noSignals);
  ::sigemptyset(&defaultSignals);
  ::sigaddset(&defaultSignals, SIGPIPE);
  ::posix_spawnattr_setsigmask(attributes.get(), &noSignals);
  ::posix_spawnattr_setsigdefault(attributes.get(), &defaultSignals);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args(argv);
  std::vector<std::string> env = childEnvironment(options);
  const std::vector<char*> argPointers = pointerArray(args);
  const std::vector<char*> envPointers = pointerArray(env);

  pid_t pid = 0;
  const int spawnError = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(),
                                       argPointers.data(), envPointers.data());
  if (spawnError != 0) {
    return startFailure(program, spawnError);
  }
  // Our copies of the write ends must go, or the reads would never see EOF.
  outPipe->write.reset();
  errPipe->write.reset();

  // From here on every path must reach waitForChild, or the child would stay
  // a zombie (or, still writing into a full pipe, block forever). So nothing
  // may throw past this point before the wait: an output too large for memory
  // is caught and becomes an error like any other read failure.
  ProcessOutput result;
  int readError = 0;
  bool outOfMemory = false;
  try {
    readError = drainOutput(outPipe->read, errPipe->read, result);
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  } catch (const std::length_error&) {
    outOfMemory = true;
  }
  if (outOfMemory) {
    // Give the memory back before anything else needs some. Assigning an
    // empty output over it would keep the strings' buffers; moving them out
    // into a value that ends here frees them.
    { const ProcessOutput discarded = std::move(result); }
    result = {};
  }
  // Closing first lets a child still writing get EPIPE instead of blocking
  // forever while we wait for it.
  outPipe->read.reset();
  errPipe->read.reset();
  const int waitError = waitForChild(pid, result);
  if (outOfMemory) {
    return failf("output of {} does not fit in memory", program);
  }
  if (readError != 0) {
    return failf("read output of {}: {}", program, errorText(readError));
  }
  if (waitError != 0) {
    return failf("wait for {}: {}", program, errorText(waitError));
  }
  return result;
}

}  // namespace kbpush::base
