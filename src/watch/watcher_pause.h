// The pause of the file watchers: work that replaces the history store underneath
// them (wiping the local state) holds it, so that no capture runs while the files it
// writes are deleted and made again.
//
// One object installed in the application state's services (install_watcher_pause at
// setup, before the watcher threads start); a watcher thread asks it before each
// cycle, a command holds it. Holding it waits for the cycle in progress to end (a
// cycle is never cut short) and keeps new cycles from starting until every hold has
// ended. Holds may overlap; the last one to end lets the watchers go on.
//
// Lock order: a hold is taken before the I/O lock and every lock after it, and the
// watchers take none of those locks while asking it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/services.h"

namespace kelvo::watch {

class WatcherPause {
 public:
  // A running hold; ends on destruction.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(WatcherPause* pause) : pause_(pause) {}
    Hold(Hold&& other) noexcept : pause_(other.pause_) { other.pause_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold() {
      if (pause_) pause_->release();
    }

   private:
    WatcherPause* pause_ = nullptr;
  };

  // Waits until no cycle is running, then holds the watchers back until the hold ends.
  [[nodiscard]] Hold hold();

  // For a watcher thread: starts a cycle and returns true unless a hold is in force
  // (then false, and the thread asks again later).
  bool try_begin_cycle();
  // For a watcher thread: its cycle has ended.
  void end_cycle();

  // Cycles now running (0 while a hold is in force).
  uint32_t running() const;

 private:
  void release();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  uint32_t holds_ = 0;
  uint32_t running_ = 0;
};

// The pause of `services`, installed when it has none yet. Call it at setup before
// other threads use the services: installing is not safe against concurrent finds.
WatcherPause& install_watcher_pause(Services& services);

// The installed pause, or null (no watchers run: tools and tests without setup).
WatcherPause* find_watcher_pause(const Services& services);

}  // namespace kelvo::watch
