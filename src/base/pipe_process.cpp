#include "base/pipe_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace kbpush::base {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Both ends close-on-exec: only the copies dup2'd into the child survive.
bool makePipe(int (&fds)[2]) {
  return ::pipe2(fds, O_CLOEXEC) == 0;
}

std::unexpected<Error> startFailure(const std::string& program, int error) {
  return failf("cannot start {}: {}", program, ::strerrordesc_np(error));
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& item : items) {
    out.push_back(item.data());
  }
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> environmentWith(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [extraName, value] : options.extraEnv) {
      replaced = replaced || extraName == name;
    }
    if (!replaced) {
      env.emplace_back(text);
    }
  }
  for (const auto& [name, value] : options.extraEnv) {
    env.push_back(name + "=" + value);
  }
  return env;
}

// A write to a pipe whose reader is gone raises SIGPIPE, which would end
// the whole program. Blocked for this thread while writing, and a pending
// one is taken back before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipeOnly;
    ::sigemptyset(&pipeOnly);
    ::sigaddset(&pipeOnly, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous_);
  }
  ~SigpipeGuard() {
    if (raised_) {
      sigset_t pipeOnly;
      ::sigemptyset(&pipeOnly);
      ::sigaddset(&pipeOnly, SIGPIPE);
      const timespec immediately{0, 0};
      while (::sigtimedwait(&pipeOnly, nullptr, &immediately) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t previous_;
  bool raised_ = false;
};

}  // namespace

Result<PipeProcess> PipeProcess::start(const std::vector<std::string>& argv, ChildInput input,
                                       const ProcessOptions& options) {
  if (argv.empty() || argv.front().find('/') == std::string::npos) {
    return fail("no program path to run");
  }
  const std::string& program = argv.front();
  int toChild[2] = {-1, -1};
  int fromChild[2] = {-1, -1};
  if (input == ChildInput::kPipe && !makePipe(toChild)) {
    return startFailure(program, errno);
  }
  if (!makePipe(fromChild)) {
    const int error = errno;
    closeFd(toChild[0]);
    closeFd(toChild[1]);
    return startFailure(program, error);
  }

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (input == ChildInput::kPipe) {
    ::posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The child starts with the default SIGPIPE and nothing blocked, whatever
  // this process set up for its own sockets and threads.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t pipeOnly;
  ::sigemptyset(&none);
  ::sigemptyset(&pipeOnly);
  ::sigaddset(&pipeOnly, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &pipeOnly);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args(argv);
  std::vector<std::string> env = environmentWith(options);
  const auto argPointers = pointers(args);
  const auto envPointers = pointers(env);
  pid_t pid = -1;
  const int spawnError = ::posix_spawn(&pid, program.c_str(), &actions, &attributes,
                                       argPointers.data(), envPointers.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  closeFd(toChild[0]);
  closeFd(fromChild[1]);
  if (spawnError != 0) {
    closeFd(toChild[1]);
    closeFd(fromChild[0]);
    return startFailure(program, spawnError);
  }
  return PipeProcess(pid, toChild[1], fromChild[0]);
}

PipeProcess::PipeProcess(PipeProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      status_(std::move(other.status_)) {}

PipeProcess::~PipeProcess() {
  wait();
}

void PipeProcess::closePipes() {
  closeFd(input_);
  closeFd(output_);
}

Status PipeProcess::write(std::string_view data) {
  if (input_ < 0) {
    return fail("the child's input is closed");
  }
  SigpipeGuard guard;
  while (!data.empty()) {
    const ssize_t n = ::write(input_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      if (error == EPIPE) {
        guard.raised();
      }
      return failf("write to child: {}", ::strerrordesc_np(error));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> PipeProcess::read(char* buffer, std::size_t capacity) {
  if (output_ < 0) {
    return 0;
  }
  for (;;) {
    const ssize_t n = ::read(output_, buffer, capacity);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return failf("read from child: {}", ::strerrordesc_np(errno));
    }
  }
}

void PipeProcess::signal(int signalNumber) {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, signalNumber);
  }
}

ProcessOutput PipeProcess::wait() {
  closePipes();
  if (reaped_ || pid_ <= 0) {
    return status_;
  }
  int status = 0;
  pid_t waited = -1;
  while ((waited = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (waited < 0) {
    // Someone else took the status (SIGCHLD ignored): the outcome is unknown,
    // so it must not pass for a success.
    status_.exitCode = -1;
    return status_;
  }
  if (WIFSIGNALED(status)) {
    status_.termSignal = WTERMSIG(status);
    status_.coreDumped = WCOREDUMP(status);
  } else if (WIFEXITED(status)) {
    status_.exitCode = WEXITSTATUS(status);
  }
  return status_;
}

}  // namespace kbpush::base
