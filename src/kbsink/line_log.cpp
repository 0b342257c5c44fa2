#include "kbsink/line_log.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kbpush::kbsink {
namespace {

// A pipe with room signalled takes this much in one write without waiting.
constexpr std::size_t kChunk = PIPE_BUF;

// Waits until `fd` takes bytes (true) or `stopFd` is signalled; with a
// timeout of 0 it only looks.
bool writable(int fd, int stopFd, int timeoutMs) {
  pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
  while (true) {
    const int ready = poll(fds, stopFd >= 0 ? 2 : 1, timeoutMs);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    return ready > 0 && fds[1].revents == 0 && (fds[0].revents & POLLOUT) != 0;
  }
}

}  // namespace

LineLog::LineLog(int fd, std::size_t capacity)
    : fd_(fd), capacity_(capacity), stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  writer_ = std::thread([this] { run(); });
}

LineLog::~LineLog() {
  close();
}

void LineLog::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (closing_ || waiting_.size() + line.size() + 1 > capacity_) {
    ++dropped_;
    return;
  }
  waiting_.append(line);
  waiting_ += '\n';
  changed_.notify_one();
}

void LineLog::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
    if (closing_) {
      return;
    }
    const std::string chunk = waiting_.substr(0, kChunk);
    lock.unlock();
    ssize_t written = -1;
    if (writable(fd_, stopFd_.get(), -1)) {
      written = ::write(fd_, chunk.data(), chunk.size());
    }
    lock.lock();
    if (written > 0) {
      waiting_.erase(0, static_cast<std::size_t>(written));
    } else if (written < 0 && errno != EAGAIN && errno != EINTR && !closing_) {
      // The output is gone (a closed pipe): nothing will ever take these.
      dropped_ += static_cast<std::uint64_t>(std::count(waiting_.begin(), waiting_.end(), '\n'));
      waiting_.clear();
    }
  }
}

std::uint64_t LineLog::close() {
  {
    std::lock_guard lock(mutex_);
    if (closing_ && !writer_.joinable()) {
      return dropped_;
    }
    closing_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t signalled = ::write(stopFd_.get(), &one, sizeof(one));
  changed_.notify_all();
  if (writer_.joinable()) {
    writer_.join();
  }
  std::lock_guard lock(mutex_);
  while (!waiting_.empty() && writable(fd_, -1, 0)) {
    const ssize_t written = ::write(fd_, waiting_.data(), std::min(waiting_.size(), kChunk));
    if (written <= 0) {
      break;
    }
    waiting_.erase(0, static_cast<std::size_t>(written));
  }
  // A line begun but not ended still counts as dropped: its end never came.
  dropped_ += static_cast<std::uint64_t>(std::count(waiting_.begin(), waiting_.end(), '\n'));
  waiting_.clear();
  return dropped_;
}

}  // namespace kbpush::kbsink
