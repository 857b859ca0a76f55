/*
 * The caller's side and the thread share a queue and a stop flag under one mutex. The loop sleeps
 * until either changes, takes one job out and runs it with the mutex released, so a job may itself
 * post. Destruction sets the flag, wakes the loop and joins it.
 */
#include "app/command_thread.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace kelvo {

struct CommandThread::Impl {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::thread thread;

  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[commands] command thread job failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "[commands] command thread job failed\n");
      }
    }
  }
};

CommandThread::CommandThread() : impl_(std::make_unique<Impl>()) {
  // Started only once Impl is fully built, since the loop uses its mutex and queue at once.
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

CommandThread::~CommandThread() {
  // Outlives the lock and the join, so destructors of what the jobs captured never run under the
  // mutex.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    dropped.swap(impl_->jobs);
  }
  impl_->wake.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void CommandThread::post(std::function<void()> job) {
  if (!job) return;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->jobs.push_back(std::move(job));
  }
  impl_->wake.notify_one();
}

}  // namespace kelvo
