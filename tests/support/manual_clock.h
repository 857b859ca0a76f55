// A clock that moves only when the test moves it: a monotonic reading that starts at
// 1 000 000 ms and advances by step(), and a wall-clock reading set with set_wall_ms()
// (Unix ms, negative before 1970). sleep_for returns at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace kelvo::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t wall_ms = 1'765'000'000'000) : wall_ms_(wall_ms) {}

  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_ms_.load()));
  }
  void sleep_for(std::chrono::milliseconds) const override {}
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms_.load()));
  }

  void step(std::chrono::milliseconds by) { steady_ms_ += by.count(); }
  void set_wall_ms(int64_t ms) { wall_ms_ = ms; }

 private:
  std::atomic<int64_t> steady_ms_{1'000'000};
  std::atomic<int64_t> wall_ms_;
};

}  // namespace kelvo::testing
