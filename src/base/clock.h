// Time and chance as the rate-limit and retry logic sees them. The real ones
// read the clocks, sleep and draw random numbers; tests hand in their own, so
// waits are checked without being waited.
#pragma once

#include <chrono>
#include <cstdint>

namespace kbpush::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time, for instants a server names (reset times in Unix seconds).
  virtual std::chrono::system_clock::time_point now() = 0;
  // Monotonic time, for measuring waits and refills.
  virtual std::chrono::steady_clock::time_point steadyNow() = 0;
  virtual void sleepFor(std::chrono::nanoseconds duration) = 0;
};

class Random {
 public:
  virtual ~Random() = default;
  // A number drawn evenly from [0, bound); 0 when bound is 0.
  virtual std::uint64_t below(std::uint64_t bound) = 0;
};

// The process's clocks; shared, stateless.
Clock& systemClock();
// A generator seeded from the system's entropy; one thread only.
Random& systemRandom();

}  // namespace kbpush::base
