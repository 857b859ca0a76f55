/*
 * Runs a watcher's passes on one thread, each loop turn going through wait, pause cycle, pass and
 * count. The constructor starts the thread last, when the members that run() uses are built.
 * stop() sets the flag before joining, and the loop tests it between sleeps and again before a
 * pass.
 */
#include "watch/periodic_watcher_thread.h"

#include <pthread.h>

#include <algorithm>

#include "watch/watcher_pause.h"

namespace kelvo::watch {

using namespace std::chrono_literals;

PeriodicWatcherThread::PeriodicWatcherThread(std::shared_ptr<Services> services, Options options)
    : services_(std::move(services)),
      options_(std::move(options)),
      pause_(find_watcher_pause(*services_)),
      wake_(options_.wake ? options_.wake : std::make_shared<WatcherWake>()) {
  thread_ = std::thread([this] { run(); });
}

PeriodicWatcherThread::~PeriodicWatcherThread() { stop(); }

void PeriodicWatcherThread::stop() {
  stop_.store(true);
  if (options_.request_stop) options_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void PeriodicWatcherThread::run() {
  if (!options_.name.empty()) {
    const std::string shown = options_.name.substr(0, 15);
    (void)::pthread_setname_np(::pthread_self(), shown.c_str());
  }
  const Clock& clock = *services_->clock;
  bool first = true;
  while (!stop_.load()) {
    if (!(first && options_.first_pass_at_once)) {
      for (auto left = options_.period; left > 0ms && !stop_.load() && !wake_->pending();) {
        const auto slice = std::min<std::chrono::milliseconds>(left, 100ms);
        clock.sleep_for(slice);
        left -= slice;
      }
    }
    // Taking the wake before the pass leaves a request made during the pass pending for the next
    // wait.
    first = false;
    (void)wake_->take();
    bool began = false;
    while (pause_ && !stop_.load() && !(began = pause_->try_begin_cycle())) clock.sleep_for(100ms);
    // A stop can arrive after the cycle began, so the cycle is ended here too.
    if (stop_.load()) {
      if (began) pause_->end_cycle();
      return;
    }
    if (options_.pass) options_.pass();
    {
      // Counting under the mutex keeps wait_for_passes from missing the notification between its
      // test and its sleep.
      std::lock_guard hold(passes_mutex_);
      passes_done_.fetch_add(1);
    }
    pass_finished_.notify_all();
    if (pause_) pause_->end_cycle();
  }
}

bool PeriodicWatcherThread::wait_for_passes(uint64_t passes, std::chrono::milliseconds limit) {
  std::unique_lock hold(passes_mutex_);
  return pass_finished_.wait_for(hold, limit, [&] { return passes_done_.load() >= passes; });
}

}  // namespace kelvo::watch
