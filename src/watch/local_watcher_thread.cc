#include "watch/local_watcher_thread.h"

#include <algorithm>
#include <chrono>

namespace kelvo::watch {

using namespace std::chrono_literals;

LocalWatcherThread::LocalWatcherThread(std::shared_ptr<const AppState> state, LocalWatcherOptions options)
    : state_(state), watcher_(std::move(state), std::move(options)) {
  thread_ = std::thread([this] { run(); });
}

LocalWatcherThread::~LocalWatcherThread() { stop(); }

void LocalWatcherThread::stop() {
  watcher_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void LocalWatcherThread::run() {
  const Clock& clock = *state_->services->clock;
  while (!watcher_.stopping()) {
    // The pause, in slices, so that a stop request ends it soon.
    for (auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kLocalWatcherPause);
         left > 0ms && !watcher_.stopping();) {
      const auto slice = std::min<std::chrono::milliseconds>(left, 100ms);
      clock.sleep_for(slice);
      left -= slice;
    }
    if (watcher_.stopping()) return;
    watcher_.run_cycle();
    cycles_done_.fetch_add(1);
  }
}

}  // namespace kelvo::watch
