// The thread of a polling watcher (the WebDAV watcher, the AutoRecover watcher): it
// waits its period on the services' clock, then runs one pass, until it is stopped.
// The wait is slept in slices of 100 ms, so a stop request or a wake ends it soon;
// while the services' watcher pause (watcher_pause.h) is held no pass starts, and a
// hold waits for the pass in progress. Stopping (stop() or the destructor) asks the
// pass in progress to end (through the watcher's own stop request) and joins the
// thread, so nothing of the watcher outlives its owner.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/services.h"

namespace kelvo::watch {

class WatcherPause;

// A request that a watcher's wait end now, shared by its thread and whoever asks
// (a command, through the services). Any thread; a request made during a pass ends the
// next wait.
class WatcherWake {
 public:
  virtual ~WatcherWake() = default;
  void wake() { requested_.store(true); }
  // Whether a wake was asked for since the last call (and forgets it).
  bool take() { return requested_.exchange(false); }
  bool pending() const { return requested_.load(); }

 private:
  std::atomic<bool> requested_{false};
};

class PeriodicWatcherThread {
 public:
  struct Options {
    std::chrono::milliseconds period{0};  // the wait before each pass
    bool first_pass_at_once = false;      // the first pass runs without the wait
    std::string name;                     // the thread's name (at most 15 bytes shown)
    std::function<void()> pass;           // one pass of the watcher
    std::function<void()> request_stop;   // makes a pass in progress end soon
    std::shared_ptr<WatcherWake> wake;    // what ends a wait (none: the thread's own)
  };

  // Starts the thread. `services` gives the clock and the watcher pause.
  PeriodicWatcherThread(std::shared_ptr<Services> services, Options options);
  ~PeriodicWatcherThread();
  PeriodicWatcherThread(const PeriodicWatcherThread&) = delete;
  PeriodicWatcherThread& operator=(const PeriodicWatcherThread&) = delete;

  // Asks the thread to end and waits for it. Idempotent.
  void stop();
  // Ends the wait in progress (or the next one) at once, from any thread.
  void wake() { wake_->wake(); }
  // Passes finished so far (read from any thread).
  uint64_t passes_done() const { return passes_done_.load(); }
  // Waits until `passes` passes have finished or `limit` has passed on the steady
  // clock, from any thread; whether they have.
  bool wait_for_passes(uint64_t passes, std::chrono::milliseconds limit);

 private:
  void run();

  std::shared_ptr<Services> services_;
  Options options_;
  WatcherPause* pause_;
  std::atomic<bool> stop_{false};
  std::shared_ptr<WatcherWake> wake_;
  std::atomic<uint64_t> passes_done_{0};
  std::mutex passes_mutex_;  // a leaf: held only to tell the waiters of a pass
  std::condition_variable pass_finished_;
  std::thread thread_;
};

}  // namespace kelvo::watch
