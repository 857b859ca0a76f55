#include "history/chunks/chunk_workers.h"

#include <algorithm>
#include <thread>

namespace kelvo::history {

ChunkPipeline default_chunk_pipeline() {
  const unsigned cores = std::thread::hardware_concurrency();
  return {std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 4u)};
}

namespace detail {

ChunkWorkers::ChunkWorkers(unsigned threads) : max_threads_(std::max(threads, 1u)) { threads_.reserve(max_threads_); }

ChunkWorkers::~ChunkWorkers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (WorkerThread& t : threads_) t.join();
}

void ChunkWorkers::submit(std::function<void()> job) {
  {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(job));
    // Threads start only as the queue needs them, so one small piece costs one thread.
    if (jobs_.size() > waiting_ && threads_.size() < max_threads_) {
      if (auto thread = WorkerThread::start([this] { run(); })) {
        threads_.push_back(std::move(*thread));
      } else {
        // No thread to be had (a process, thread or address-space limit): the threads
        // there are take the job; with none, it runs here, so nothing waits for a
        // thread that never comes.
        if (threads_.empty()) {
          std::function<void()> here = std::move(jobs_.back());
          jobs_.pop_back();
          ++busy_;
          lock.unlock();
          here();
          lock.lock();
          --busy_;
          if (jobs_.empty() && busy_ == 0) idle_cv_.notify_all();
          return;
        }
      }
    }
  }
  work_cv_.notify_one();
}

void ChunkWorkers::wait_idle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return jobs_.empty() && busy_ == 0; });
}

void ChunkWorkers::run() {
  std::unique_lock lock(mu_);
  while (true) {
    ++waiting_;
    work_cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --waiting_;
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lock.unlock();
    job();
    lock.lock();
    --busy_;
    if (jobs_.empty() && busy_ == 0) idle_cv_.notify_all();
  }
}

}  // namespace detail

}  // namespace kelvo::history
