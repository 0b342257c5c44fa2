/*
 * Implements the real Clock and Random on the standard library, each handed out as one
 * process-wide object created on first use.
 */
#include "base/clock.h"

#include <random>
#include <thread>

namespace kbpush::base {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steadyNow() override {
    return std::chrono::steady_clock::now();
  }
  void sleepFor(std::chrono::nanoseconds duration) override {
    if (duration > std::chrono::nanoseconds::zero()) {
      std::this_thread::sleep_for(duration);
    }
  }
};

class SystemRandom final : public Random {
 public:
  SystemRandom() : engine_(std::random_device{}()) {}
  std::uint64_t below(std::uint64_t bound) override {
    // Without this, bound - 1 would wrap to the largest 64-bit value and the draw would cover the
    // whole range.
    if (bound == 0) {
      return 0;
    }
    // The distribution includes both ends, so below(6) draws from 0 to 5.
    return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(engine_);
  }

 private:
  std::mt19937_64 engine_;
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

Random& systemRandom() {
  static SystemRandom random;
  return random;
}

}  // namespace kbpush::base
