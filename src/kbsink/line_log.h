// kbsink's request log on its standard output, written by a thread of its
// own: a line is handed over without waiting, so a reader that stops
// reading (a pipe nobody drains) holds up neither a reply nor the stop.
// What cannot be handed over is dropped and counted.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/unique_fd.h"

namespace kbpush::kbsink {

class LineLog {
 public:
  // Writes to `fd`, which it does not own; at most `capacity` bytes wait.
  explicit LineLog(int fd, std::size_t capacity = std::size_t{1} << 20);
  ~LineLog();
  LineLog(const LineLog&) = delete;
  LineLog& operator=(const LineLog&) = delete;

  // `line` and a newline, or nothing when too much is waiting already.
  void write(std::string_view line);
  // Writes what the output takes at once and stops; the lines dropped,
  // those still waiting then included. Idempotent.
  std::uint64_t close();

 private:
  void run();

  const int fd_;
  const std::size_t capacity_;
  base::UniqueFd stopFd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string waiting_;  // whole lines, in order
  bool closing_ = false;
  std::uint64_t dropped_ = 0;
  std::thread writer_;
};

}  // namespace kbpush::kbsink
