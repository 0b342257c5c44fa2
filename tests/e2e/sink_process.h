// The built kbsink as a process of its own on a free loopback port, for the
// tests that need it whole: signals, its log, a browser in front of it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kbpush::e2e {

// Whether kbsink's standard output is read beyond its first line.
enum class SinkOutput { collected, unread };

// kbsink on a free loopback port, its standard output collected (or, as a
// CI step that never drains its pipe, left unread after the first line, its
// standard error then collected instead).
class SinkProcess {
 public:
  explicit SinkProcess(const std::vector<std::string>& extraArgs = {},
                       SinkOutput mode = SinkOutput::collected) {
    int out[2];
    int err[2] = {-1, -1};
    if (pipe(out) != 0 || (mode == SinkOutput::unread && pipe(err) != 0)) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    std::vector<std::string> args = {KBSINK_BINARY, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      if (err[1] >= 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(err[1]);
      }
      std::vector<char*> argv;
      for (auto& arg : args) {
        argv.push_back(arg.data());
      }
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    if (err[1] >= 0) {
      close(err[1]);
      errFd_ = err[0];
    }
    reader_ = std::thread([this, fd = out[0], mode] {
      char buffer[4096];
      ssize_t n;
      // Unread, the output is taken a byte at a time up to the first line
      // only, and then left alone with its pipe open.
      const std::size_t size = mode == SinkOutput::unread ? 1 : sizeof(buffer);
      while ((n = read(fd, buffer, size)) > 0) {
        std::lock_guard lock(mutex_);
        output_.append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
        if (mode == SinkOutput::unread && output_.find('\n') != std::string::npos) {
          unreadFd_ = fd;
          return;
        }
      }
      close(fd);
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30),
                      [this] { return ended_ || output_.find('\n') != output_.npos; });
    const std::string prefix = "kbsink listening on http://127.0.0.1:";
    if (output_.rfind(prefix, 0) != 0) {
      ADD_FAILURE() << "kbsink did not start: " << output_;
      return;
    }
    port_ = std::stoi(output_.substr(prefix.size()));
  }

  ~SinkProcess() {
    if (pid_ > 0 && !exitStatus_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) {
      reader_.join();
    }
    for (const int fd : {unreadFd_, errFd_}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }

  int port() const { return port_; }

  // The exit status, or nullopt when the process was still running `bound`
  // after the signal.
  std::optional<int> stopWith(int signal, std::chrono::seconds bound) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    kill(pid_, signal);
    pollfd exited{pidfd, POLLIN, 0};
    const bool ended =
        poll(&exited, 1, static_cast<int>(std::chrono::milliseconds(bound).count())) == 1;
    close(pidfd);
    if (!ended) {
      return std::nullopt;
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    reader_.join();
    if (errFd_ >= 0) {
      char buffer[4096];
      ssize_t n;
      while ((n = read(errFd_, buffer, sizeof(buffer))) > 0) {
        errors_.append(buffer, static_cast<size_t>(n));
      }
    }
    return exitStatus_;
  }

  // Standard error, once stopped, of a sink whose output is unread.
  const std::string& errors() const { return errors_; }

  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> exitStatus_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool ended_ = false;
  int unreadFd_ = -1;
  int errFd_ = -1;
  std::string errors_;
};

}  // namespace kbpush::e2e
