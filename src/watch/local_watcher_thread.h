// The local watcher's thread: started once by the program's setup, it pauses 4 s on
// the services' clock (counted from the end of the previous cycle, so the first scan
// comes 4 s after the start; 500 ms after a cycle that had no time to capture every
// settled file) and runs one cycle of its LocalWatcher, until it is
// stopped. Stopping (stop() or the destructor) ends the pause or the cycle in
// progress soon (between files; settle waits return at once) and joins the thread,
// so nothing of the watcher outlives its owner. While the services' watcher pause
// (watcher_pause.h) is held, no cycle starts; a hold waits for the running one.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "watch/local_watcher.h"
#include "watch/watcher_pause.h"

namespace kelvo::watch {

class LocalWatcherThread {
 public:
  // Starts the thread for `state`; cycles are counted from 1.
  explicit LocalWatcherThread(std::shared_ptr<const AppState> state, LocalWatcherOptions options = {});
  ~LocalWatcherThread();
  LocalWatcherThread(const LocalWatcherThread&) = delete;
  LocalWatcherThread& operator=(const LocalWatcherThread&) = delete;

  // Asks the thread to end and waits for it. Idempotent.
  void stop();

  // Cycles finished so far (read from any thread).
  uint64_t cycles_done() const { return cycles_done_.load(); }

 private:
  void run();

  std::shared_ptr<const AppState> state_;
  std::shared_ptr<Services> services_;  // kept alive for pause_
  WatcherPause* pause_;                  // the services' pause, or null
  LocalWatcher watcher_;
  std::atomic<uint64_t> cycles_done_{0};
  std::thread thread_;
};

}  // namespace kelvo::watch
