// BlockingPool: threads for work that blocks, started on demand up to a bound. Internal to
// the runtime; use Runtime::spawn_blocking.
//
// A job is queued; when no thread is free and the bound allows, another thread starts.
// Threads stay until stop(). Jobs must not throw (the runtime wraps them); a job that does
// anyway is reported and the thread carries on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvo::detail {

class BlockingPool {
 public:
  enum class Submit { queued, stopped, no_thread };

  explicit BlockingPool(std::size_t max_threads);
  // stop() and join().
  ~BlockingPool();

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`. `stopped` once stop() was called; `no_thread` when the pool has no thread
  // and none could be started (the job is not kept).
  Submit submit(std::function<void()> job);

  // Refuses new jobs; the threads finish the queue, then exit. Does not wait.
  void stop();

  // stop(), then waits for every thread. Must not be called from a pool thread.
  void join();

  // Whether the calling thread is one of this pool's threads.
  bool on_pool_thread() const;

 private:
  void work();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kelvo::detail
