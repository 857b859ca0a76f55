#include "watch/local_watcher_thread.h"

#include <algorithm>
#include <chrono>

namespace kelvo::watch {

using namespace std::chrono_literals;

LocalWatcherThread::LocalWatcherThread(std::shared_ptr<const AppState> state, LocalWatcherOptions options)
    : state_(state),
      services_(state->services),
      pause_(find_watcher_pause(*services_)),
      watcher_(std::move(state), std::move(options)) {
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
    // A cycle that left settled files uncaptured comes back after the short pause.
    const std::chrono::milliseconds pause = watcher_.has_backlog()
                                                ? std::chrono::milliseconds(kLocalWatcherBacklogPause)
                                                : std::chrono::duration_cast<std::chrono::milliseconds>(kLocalWatcherPause);
    for (auto left = pause;
         left > 0ms && !watcher_.stopping();) {
      const auto slice = std::min<std::chrono::milliseconds>(left, 100ms);
      clock.sleep_for(slice);
      left -= slice;
    }
    // A hold of the watcher pause (watcher_pause.h) keeps the next cycle back.
    bool began = false;
    while (pause_ && !watcher_.stopping() && !(began = pause_->try_begin_cycle())) clock.sleep_for(100ms);
    if (watcher_.stopping()) {
      if (began) pause_->end_cycle();
      return;
    }
    watcher_.run_cycle();
    cycles_done_.fetch_add(1);
    if (pause_) pause_->end_cycle();
  }
}

}  // namespace kelvo::watch
