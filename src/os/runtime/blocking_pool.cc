/*
 * Runs submitted jobs on threads started as demand grows, up to max_threads_. submit queues a job
 * and wakes a thread; the threads loop in work, taking the oldest job first. One mutex guards the
 * queue, the thread list, the idle count and the stop flag, and is released while a job runs.
 * After stop no job is accepted, but those already queued still run before join returns.
 */
#include "os/runtime/blocking_pool.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "os/runtime/runtime.h"

namespace kelvo::detail {

namespace {
thread_local const BlockingPool* t_current_pool = nullptr;
}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { join(); }

BlockingPool::Submit BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return Submit::stopped;
  queue_.push_back(std::move(job));
  // Every queued job beyond the idle threads needs a thread of its own.
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      std::string line = std::string("[runtime] cannot start a blocking thread: ") + e.what() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      if (threads_.empty()) {
        // With no thread at all the job would never run, so it is taken back; it is still the last
        // one, as the lock was held throughout.
        queue_.pop_back();
        return Submit::no_thread;
      }
    }
  }
  lock.unlock();
  wake_.notify_one();
  return Submit::queued;
}

void BlockingPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void BlockingPool::join() {
  stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Joining happens outside the lock because the workers need it to finish; a later join finds
    // the list empty.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

bool BlockingPool::on_pool_thread() const { return t_current_pool == this; }

void BlockingPool::work() {
  t_current_pool = this;
  pthread_setname_np(pthread_self(), "kelvo-blocking");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      report_task_failure(std::current_exception());
    }
    job = nullptr;  // the job's captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace kelvo::detail
