// A clock for the watcher tests whose time moves only by sleeping: sleep_for advances
// the virtual monotonic and wall readings together and, on the way, runs the file
// changes scheduled at the virtual times it passes (each at its own time, in time
// order, with the clock reading that time). So a settle wait on a quiet file ends at
// exactly 1 000 virtual ms, and a file touched at every poll is given up at 12 s,
// without a real second passing. Safe to share with a watcher thread: the readings
// are guarded, and a change runs with no lock held (it may read the clock).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "base/clock.h"

namespace kelvo::testing {

class ScriptedClock final : public Clock {
 public:
  using Change = std::function<void()>;

  // Monotonic time starts at 1 000 000 ms; wall time at `wall_ms` (Unix ms).
  explicit ScriptedClock(int64_t wall_ms = 1'765'000'000'000) : wall_start_ms_(wall_ms) {}

  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(kSteadyStartMs + elapsed_ms()));
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms()));
  }
  // Advances virtual time by `duration`, running the changes that fall due on the way.
  void sleep_for(std::chrono::milliseconds duration) const override {
    int64_t target = 0;
    {
      std::lock_guard lock(mutex_);
      target = elapsed_ms_ + std::max<int64_t>(0, duration.count());
      ++sleeps_;
    }
    for (;;) {
      Change change;
      {
        std::lock_guard lock(mutex_);
        auto due = changes_.begin();
        if (due == changes_.end() || due->first.first > target) {
          elapsed_ms_ = target;
          return;
        }
        elapsed_ms_ = std::max(elapsed_ms_, due->first.first);
        change = std::move(due->second);
        changes_.erase(due);
      }
      change();
    }
  }

  // Schedules `change` at `from_now` of virtual time after the present reading; changes
  // at the same time run in the order they were scheduled. A change due now runs at
  // the next sleep.
  void at(std::chrono::milliseconds from_now, Change change) {
    std::lock_guard lock(mutex_);
    changes_.emplace(std::pair{elapsed_ms_ + from_now.count(), next_order_++}, std::move(change));
  }
  // Schedules `change` every `period` from one period after now up to `until` after now.
  void every(std::chrono::milliseconds period, std::chrono::milliseconds until, const Change& change) {
    for (auto t = period; t <= until; t += period) at(t, change);
  }

  // Moves time on like sleep_for (the test's own passing of time).
  void advance(std::chrono::milliseconds by) { sleep_for(by); }
  // Sets the wall reading (the clock moved by the user or NTP); monotonic time stays.
  void set_wall_ms(int64_t ms) {
    std::lock_guard lock(mutex_);
    wall_start_ms_ = ms - elapsed_ms_;
  }

  // Virtual time since construction.
  int64_t elapsed_ms() const {
    std::lock_guard lock(mutex_);
    return elapsed_ms_;
  }
  int64_t wall_ms() const {
    std::lock_guard lock(mutex_);
    return wall_start_ms_ + elapsed_ms_;
  }
  // How many times sleep_for was called.
  uint64_t sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  size_t pending_changes() const {
    std::lock_guard lock(mutex_);
    return changes_.size();
  }

 private:
  static constexpr int64_t kSteadyStartMs = 1'000'000;
  mutable std::mutex mutex_;
  mutable int64_t elapsed_ms_ = 0;
  mutable uint64_t sleeps_ = 0;
  int64_t wall_start_ms_;
  uint64_t next_order_ = 0;
  mutable std::multimap<std::pair<int64_t, uint64_t>, Change> changes_;
};

// Sets the file's modification time to `clock`'s wall reading (in ns), as a write at
// that virtual moment would; real writes in a scripted test come microseconds apart,
// often inside one tick of the file system's clock. False when it cannot be set.
inline bool set_modified_to_wall(const std::filesystem::path& file, const Clock& clock) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = ns / 1'000'000'000;
  times[1].tv_nsec = ns % 1'000'000'000;
  return ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
}

}  // namespace kelvo::testing
