/*
 * Counts the bytes in use under a mutex; acquire waits on a condition variable that release and
 * close signal.
 */
#include "kbsink/byte_budget.h"

namespace kbpush::kbsink {

ByteBudget::Ticket::~Ticket() {
  if (budget_ != nullptr) {
    budget_->release(bytes_);
  }
}

std::optional<ByteBudget::Ticket> ByteBudget::acquire(std::size_t bytes,
                                                      std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  if (bytes > capacity_) {
    return std::nullopt;
  }
  // Subtracting avoids an overflowing sum, and used_ never exceeds capacity_: with a capacity of
  // 100 and 70 used, 30 fits and 31 waits.
  const bool fits =
      roomFreed_.wait_for(lock, patience, [&] { return closed_ || capacity_ - used_ >= bytes; });
  // close() also ends the wait, so fits alone does not mean there is room.
  if (!fits || closed_) {
    return std::nullopt;
  }
  used_ += bytes;
  return Ticket(this, bytes);
}

void ByteBudget::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  roomFreed_.notify_all();
}

void ByteBudget::release(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
  }
  roomFreed_.notify_all();
}

}  // namespace kbpush::kbsink
