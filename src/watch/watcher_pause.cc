/*
 * Counts holds and running cycles under one mutex, so that a hold and a starting cycle can't miss
 * each other. hold() raises its count and then waits for running_ to reach zero, while
 * try_begin_cycle refuses as long as a hold is counted. Each successful try_begin_cycle needs its
 * own end_cycle, or hold() keeps waiting.
 */
#include "watch/watcher_pause.h"

#include <memory>

namespace kelvo::watch {

WatcherPause::Hold WatcherPause::hold() {
  std::unique_lock lock(mutex_);
  ++holds_;  // first, so that no new cycle starts while the running one ends
  idle_.wait(lock, [this] { return running_ == 0; });
  return Hold(this);
}

bool WatcherPause::try_begin_cycle() {
  std::lock_guard lock(mutex_);
  if (holds_ > 0) return false;
  ++running_;
  return true;
}

void WatcherPause::end_cycle() {
  {
    std::lock_guard lock(mutex_);
    if (running_ > 0) --running_;
  }
  idle_.notify_all();
}

uint32_t WatcherPause::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// Wakes nobody: hold() waits on running_ alone, and a refused watcher asks again by itself.
void WatcherPause::release() {
  std::lock_guard lock(mutex_);
  if (holds_ > 0) --holds_;
}

WatcherPause& install_watcher_pause(Services& services) {
  if (WatcherPause* pause = services.find<WatcherPause>()) return *pause;
  auto pause = std::make_shared<WatcherPause>();
  services.provide<WatcherPause>(pause);
  return *pause;
}

WatcherPause* find_watcher_pause(const Services& services) { return services.find<WatcherPause>(); }

}  // namespace kelvo::watch
