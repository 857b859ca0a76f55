// A clock for the local watcher's own waits: another clock's readings, and its sleep
// in slices of at most 250 ms that ends at once when the watcher is asked to stop.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "base/clock.h"

namespace kelvo::watch {

class StoppableClock final : public Clock {
 public:
  // `stop` must outlive the clock.
  StoppableClock(std::shared_ptr<const Clock> inner, const std::atomic<bool>& stop)
      : inner_(std::move(inner)), stop_(stop) {}
  std::chrono::steady_clock::time_point steady_now() const override { return inner_->steady_now(); }
  std::chrono::system_clock::time_point wall_now() const override { return inner_->wall_now(); }
  // Sleeps `duration`, or less once a stop is asked for (not at all when it was).
  void sleep_for(std::chrono::milliseconds duration) const override {
    using namespace std::chrono_literals;
    while (duration > 0ms && !stop_.load()) {
      const auto slice = std::min<std::chrono::milliseconds>(duration, 250ms);
      inner_->sleep_for(slice);
      duration -= slice;
    }
  }
  bool stopping() const { return stop_.load(); }

 private:
  std::shared_ptr<const Clock> inner_;
  const std::atomic<bool>& stop_;
};

}  // namespace kelvo::watch
