// The WebDAV watcher's thread: started once by the program's setup, it waits
// kWebdavWatcherPause on the services' clock before each pass of its WebdavWatcher
// (so the first pass, which only sets the baselines, comes 30 s after the start),
// until it is stopped. Stopping (stop() or the destructor) ends the wait or the pass
// in progress soon (between files; a request in flight finishes first) and joins the
// thread. While the services' watcher pause is held no pass starts.
#pragma once

#include <memory>

#include "watch/periodic_watcher_thread.h"
#include "watch/webdav_watcher.h"

namespace kelvo::watch {

class WebdavWatcherThread {
 public:
  explicit WebdavWatcherThread(std::shared_ptr<const AppState> state, WebdavWatcherOptions options = {});
  ~WebdavWatcherThread() { stop(); }
  WebdavWatcherThread(const WebdavWatcherThread&) = delete;
  WebdavWatcherThread& operator=(const WebdavWatcherThread&) = delete;

  // Asks the thread to end and waits for it. Idempotent.
  void stop();
  // Passes finished so far.
  uint64_t passes_done() const { return thread_ ? thread_->passes_done() : passes_at_stop_; }
  const WebdavWatcher& watcher() const { return watcher_; }

 private:
  WebdavWatcher watcher_;
  uint64_t passes_at_stop_ = 0;
  std::unique_ptr<PeriodicWatcherThread> thread_;
};

}  // namespace kelvo::watch
