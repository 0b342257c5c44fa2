// posix_spawn behind every child: the child gets the descriptors asked for
// as 0, 1 and 2 and no other descriptor of ours, the default SIGPIPE, and
// the inherited environment with the caller's variables set. posix_spawn
// reports a program that cannot run (exec's own errno) as its result, so a
// failed start is an error here and never a child that exits 127.
#include "base/pipe_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <expected>
#include <initializer_list>
#include <utility>

#include "base/system_error.h"

extern char** environ;

namespace kbpush::base {
namespace {

std::unexpected<Error> startFailure(const std::string& program, int error) {
  return std::unexpected(systemError("cannot start " + program, error));
}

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

// One of posix_spawn's setting objects, destroyed with its owner. Its
// set-up can fail (for want of memory), and then there is nothing to
// destroy and no child may start with it.
template <typename T, int (*kInit)(T*), int (*kDestroy)(T*)>
class SpawnSetting {
 public:
  SpawnSetting() : initError_(kInit(&value_)) {}
  SpawnSetting(const SpawnSetting&) = delete;
  SpawnSetting& operator=(const SpawnSetting&) = delete;
  ~SpawnSetting() {
    if (initError_ == 0) {
      // Fails only for an object that was never set up.
      (void)kDestroy(&value_);
    }
  }
  int initError() const { return initError_; }
  T* get() { return &value_; }

 private:
  T value_;
  int initError_;
};
using SpawnActions = SpawnSetting<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                  ::posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnSetting<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// The first failure of set-up calls that return an errno value, or 0.
int firstError(std::initializer_list<int> results) {
  for (const int error : results) {
    if (error != 0) {
      return error;
    }
  }
  return 0;
}

std::string_view envName(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// The inherited environment without the removed variables and with the
// extra ones set; a later extra entry wins over an earlier one with the
// same name, and each name appears once, so the child's getenv and its
// environ listing agree.
std::vector<std::string> childEnvironment(const ProcessOptions& options) {
  const auto& extra = options.extraEnv;
  const auto removed = [&](std::string_view name) {
    for (const std::string& gone : options.removeEnv) {
      if (gone == name) {
        return true;
      }
    }
    return false;
  };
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
    if (!overridden(envName(*entry), 0) && !removed(envName(*entry))) {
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

// A write to a pipe whose reader is gone raises SIGPIPE, which would end
// the whole program. Blocked for this thread while writing, and a pending
// one is taken back before the mask is restored.
// sigemptyset, sigaddset and pthread_sigmask fail only for a signal or a
// "how" that does not exist, and the ones here do.
class SigpipeGuard {
 public:
  SigpipeGuard() { (void)::pthread_sigmask(SIG_BLOCK, &onlySigpipe(), &previous_); }
  ~SigpipeGuard() {
    if (raised_) {
      const timespec immediately{0, 0};
      // EAGAIN: none was pending after all, which is as good.
      while (::sigtimedwait(&onlySigpipe(), nullptr, &immediately) < 0 && errno == EINTR) {
      }
    }
    (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  void raised() { raised_ = true; }

 private:
  static const sigset_t& onlySigpipe() {
    static const sigset_t set = [] {
      sigset_t pipeOnly;
      (void)::sigemptyset(&pipeOnly);
      (void)::sigaddset(&pipeOnly, SIGPIPE);
      return pipeOnly;
    }();
    return set;
  }

 private:
  sigset_t previous_;
  bool raised_ = false;
};

}  // namespace

ChildHandle::ChildHandle(ChildHandle&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::move(other.status_)),
      waitError_(other.waitError_) {}

void ChildHandle::signal(int signalNumber) {
  if (pid_ > 0) {
    // An unreaped child can always be signalled, even once it has ended;
    // the number is the caller's and a wrong one has no effect to undo.
    (void)::kill(pid_, signalNumber);
  }
}

const ProcessOutput& ChildHandle::wait() {
  if (pid_ <= 0) {
    return status_;
  }
  int status = 0;
  pid_t waited = -1;
  while ((waited = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (waited < 0) {
    waitError_ = errno;
    status_.exitCode = -1;
  } else if (WIFSIGNALED(status)) {
    status_.termSignal = WTERMSIG(status);
    status_.coreDumped = WCOREDUMP(status);
  } else if (WIFEXITED(status)) {
    status_.exitCode = WEXITSTATUS(status);
  }
  return status_;
}

Result<PipeProcess> PipeProcess::start(const std::vector<std::string>& argv, ChildInput input,
                                       const ProcessOptions& options) {
  if (argv.empty() || argv.front().find('/') == std::string::npos) {
    return fail("no program path to run");
  }
  return start(argv.front(), argv, input, ChildErrors::kDiscard, options);
}

Result<PipeProcess> PipeProcess::start(const std::string& program,
                                       const std::vector<std::string>& argv, ChildInput input,
                                       ChildErrors errors, const ProcessOptions& options) {
  Pipe toChild;
  Pipe fromChild;
  Pipe errorsFromChild;
  for (auto [wanted, pipe] :
       {std::pair{input == ChildInput::kPipe, &toChild}, std::pair{true, &fromChild},
        std::pair{errors == ChildErrors::kPipe, &errorsFromChild}}) {
    if (wanted) {
      auto made = makePipe();
      if (!made) {
        return startFailure(program, made.error());
      }
      *pipe = std::move(*made);
    }
  }

  SpawnActions actions;
  if (actions.initError() != 0) {
    return startFailure(program, actions.initError());
  }
  // Descriptors that others in this process opened without close-on-exec
  // must not leak into the child (nor keep our pipes open through it).
  if (const int error = firstError({
          input == ChildInput::kPipe
              ? ::posix_spawn_file_actions_adddup2(actions.get(), toChild.read.get(), STDIN_FILENO)
              : ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null",
                                                   O_RDONLY, 0),
          ::posix_spawn_file_actions_adddup2(actions.get(), fromChild.write.get(), STDOUT_FILENO),
          errors == ChildErrors::kPipe
              ? ::posix_spawn_file_actions_adddup2(actions.get(), errorsFromChild.write.get(),
                                                   STDERR_FILENO)
              : ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null",
                                                   O_WRONLY, 0),
          ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1),
      });
      error != 0) {
    return startFailure(program, error);
  }

  // The child starts with the default SIGPIPE and nothing blocked, whatever
  // this process set up for its own sockets and threads. sigemptyset and
  // sigaddset fail only for a signal number that does not exist.
  SpawnAttributes attributes;
  if (attributes.initError() != 0) {
    return startFailure(program, attributes.initError());
  }
  sigset_t noSignals;
  sigset_t defaultSignals;
  (void)::sigemptyset(&noSignals);
  (void)::sigemptyset(&defaultSignals);
  (void)::sigaddset(&defaultSignals, SIGPIPE);
  if (const int error = firstError({
          ::posix_spawnattr_setsigmask(attributes.get(), &noSignals),
          ::posix_spawnattr_setsigdefault(attributes.get(), &defaultSignals),
          ::posix_spawnattr_setflags(attributes.get(),
                                     POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
      });
      error != 0) {
    return startFailure(program, error);
  }

  std::vector<std::string> args(argv);
  std::vector<std::string> env = childEnvironment(options);
  const std::vector<char*> argPointers = pointerArray(args);
  const std::vector<char*> envPointers = pointerArray(env);

  pid_t pid = -1;
  const int spawnError = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(),
                                       argPointers.data(), envPointers.data());
  if (spawnError != 0) {
    return startFailure(program, spawnError);
  }
  // The child's ends close as this returns; with our copies of them gone,
  // our reads see the end of the output once the child has closed its own.
  return PipeProcess(program, pid, std::move(toChild.write), std::move(fromChild.read),
                     std::move(errorsFromChild.read));
}

PipeProcess::PipeProcess(std::string program, pid_t pid, UniqueFd input, UniqueFd output,
                         UniqueFd errors)
    : program_(std::move(program)),
      child_(pid),
      input_(std::move(input)),
      output_(std::move(output)),
      errors_(std::move(errors)),
      ended_{output_.get() < 0, errors_.get() < 0} {}

void PipeProcess::closePipes() {
  input_.reset();
  output_.reset();
  errors_.reset();
}

Status PipeProcess::write(std::string_view data) {
  if (input_.get() < 0) {
    return fail("the child's input is closed");
  }
  SigpipeGuard guard;
  while (!data.empty()) {
    const ssize_t n = ::write(input_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      if (error == EPIPE) {
        guard.raised();
      }
      return std::unexpected(systemError("write to child", error));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> PipeProcess::read(char* buffer, std::size_t capacity) {
  if (output_.get() < 0) {
    return 0;
  }
  for (;;) {
    const ssize_t n = ::read(output_.get(), buffer, capacity);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return std::unexpected(systemError("read from child", errno));
    }
  }
}

// One chunk per call, from what one poll reported: the output first, then
// the errors, then the next poll, so the two streams' chunks arrive in the
// order they were written whenever the child waits for each to be read.
Result<PipeProcess::Chunk> PipeProcess::readEither(char* buffer, std::size_t capacity) {
  const std::array<int, 2> fds{output_.get(), errors_.get()};
  for (;;) {
    while (serveAt_ < fds.size()) {
      const std::size_t i = serveAt_++;
      if (ended_[i] || ready_[i] == 0) {
        continue;
      }
      const ssize_t n = ::read(fds[i], buffer, capacity);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          continue;
        }
        return std::unexpected(systemError("read output of " + program_, errno));
      }
      if (n == 0) {
        ended_[i] = true;
        continue;
      }
      return Chunk{i == 1, static_cast<std::size_t>(n)};
    }
    if (ended_[0] && ended_[1]) {
      return Chunk{};
    }
    // poll skips negative descriptors.
    std::array<pollfd, 2> polled{pollfd{ended_[0] ? -1 : fds[0], POLLIN, 0},
                                 pollfd{ended_[1] ? -1 : fds[1], POLLIN, 0}};
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(systemError("read output of " + program_, errno));
    }
    ready_ = {polled[0].revents, polled[1].revents};
    serveAt_ = 0;
  }
}

ProcessOutput PipeProcess::wait() {
  // Closing first lets a child still writing get EPIPE instead of blocking
  // forever while we wait for it.
  closePipes();
  return child_.wait();
}

Status PipeProcess::waited() const {
  if (const int error = child_.waitError(); error != 0) {
    return std::unexpected(systemError("wait for " + program_, error));
  }
  return {};
}

}  // namespace kbpush::base
