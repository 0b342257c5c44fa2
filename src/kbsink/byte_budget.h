// A bound on the request bodies kbsink holds at once: a request takes room
// for its body before reading it and gives it back when answered, so many
// large uploads at the same time wait or are turned away instead of growing
// the process without limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace kbpush::kbsink {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t capacity) : capacity_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Room taken from the budget, given back when the ticket goes.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    std::size_t bytes() const { return bytes_; }

   private:
    friend class ByteBudget;
    Ticket(ByteBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    ByteBudget* budget_;
    std::size_t bytes_;
  };

  // Waits up to `patience` for room; nullopt when none came in time, when
  // the request could never fit, or once close() was called.
  std::optional<Ticket> acquire(std::size_t bytes, std::chrono::milliseconds patience);
  // Refuses every waiting and later request (the server is stopping).
  void close();

 private:
  void release(std::size_t bytes);

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable roomFreed_;
  std::size_t used_ = 0;
  bool closed_ = false;
};

}  // namespace kbpush::kbsink
