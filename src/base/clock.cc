/*
 * Turns system-clock instants into Unix milliseconds and supplies the real Clock, one instance
 * shared by all callers.
 */
#include "base/clock.h"

#include <thread>

namespace kelvo {

uint64_t unix_ms_from(std::chrono::system_clock::time_point t) {
  const auto since_epoch = t.time_since_epoch();
  // Cast to unsigned, a negative count would become an enormous time.
  if (since_epoch.count() < 0) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

uint64_t now_ms() { return unix_ms_from(std::chrono::system_clock::now()); }

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) const override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<const Clock> system_clock_service() {
  // Made on the first call; the language makes this initialisation thread-safe.
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace kelvo
