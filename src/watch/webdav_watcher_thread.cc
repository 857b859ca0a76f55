/*
 * Ties a watcher to a periodic thread through two callbacks, one running a pass and one asking the
 * pass to stop.
 */
#include "watch/webdav_watcher_thread.h"

namespace kelvo::watch {

WebdavWatcherThread::WebdavWatcherThread(std::shared_ptr<const AppState> state, WebdavWatcherOptions options)
    : watcher_(state, std::move(options)) {
  PeriodicWatcherThread::Options thread;
  thread.period = kWebdavWatcherPause;
  thread.name = "webdav-watcher";
  thread.pass = [this] { watcher_.run_pass(); };
  thread.request_stop = [this] { watcher_.request_stop(); };
  thread_ = std::make_unique<PeriodicWatcherThread>(state->services, std::move(thread));
}

void WebdavWatcherThread::stop() {
  if (!thread_) return;
  thread_->stop();
  // Read after the thread has ended, so the last pass counts, and before the reset discards the
  // counter.
  passes_at_stop_ = thread_->passes_done();
  thread_.reset();
}

}  // namespace kelvo::watch
