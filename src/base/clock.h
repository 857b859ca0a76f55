// Wall-clock time in Unix milliseconds, the time unit of every stored record.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace kelvo {

// The current time in milliseconds since 1970-01-01T00:00:00Z; 0 while the system
// clock reads earlier than that.
uint64_t now_ms();

// Milliseconds since the Unix epoch of `t`, rounded down; 0 for a time before it.
uint64_t unix_ms_from(std::chrono::system_clock::time_point t);

// The clock that background loops wait on and caches age by: the system's in the
// program, a fake in tests (so a 30-second wait takes no time). Records that age by
// the wall clock (the open-version context) read it through wall_now, so tests can
// set it too.
class Clock {
 public:
  virtual ~Clock() = default;
  // A monotonic instant.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // Blocks the calling thread for `duration`.
  virtual void sleep_for(std::chrono::milliseconds duration) const = 0;
  // The wall-clock time (the system's unless a test replaces it); may lie before 1970.
  virtual std::chrono::system_clock::time_point wall_now() const { return std::chrono::system_clock::now(); }
};

// The system's monotonic clock and a real sleep.
std::shared_ptr<const Clock> system_clock_service();

}  // namespace kelvo
