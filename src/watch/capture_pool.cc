/*
 * Hands numbered jobs to worker threads and gives the prepared ones back to the caller in number
 * order. run publishes the job state under mutex_; work takes numbers from next_, prepares outside
 * the lock and marks done_, while run consumes at consumed_ and so moves the window on. wake_
 * signals the workers, prepared_ the caller.
 */
#include "watch/capture_pool.h"

#include <algorithm>

namespace kelvo::watch {

size_t default_capture_workers() {
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  // An unknown processor count is taken as 1 and still gives 2 workers; 6 processors give 3, and
  // 16 give 4.
  return std::clamp<size_t>(cores / 2, 2, 4);
}

CapturePool::CapturePool(size_t workers) : workers_(workers <= 1 ? 0 : workers) {
  threads_.reserve(workers_);
  for (size_t i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
}

CapturePool::~CapturePool() {
  {
    std::lock_guard hold(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool CapturePool::can_start() const {
  // Needs mutex_ held. With consumed_ at 3 and ahead_ at 2, jobs 3 and 4 may start and job 5 waits
  // until 3 is consumed.
  return prepare_ != nullptr && !halted_ && next_ < count_ && next_ < consumed_ + ahead_;
}

size_t CapturePool::run(size_t count, size_t ahead, const std::function<void(size_t)>& prepare,
                        const std::function<void(size_t)>& consume, const std::function<bool()>& keep_going,
                        const std::function<void()>& before_wait) {
  if (workers_ == 0) {
    size_t started = 0;
    for (; started < count; ++started) {
      if (!keep_going()) break;
      if (before_wait) before_wait();
      prepare(started);
      consume(started);
    }
    return started;
  }
  std::unique_lock hold(mutex_);
  count_ = count;
  ahead_ = std::max<size_t>(1, ahead);
  next_ = 0;
  consumed_ = 0;
  asking_ = 0;
  halted_ = false;
  done_.assign(count, 0);
  prepare_ = &prepare;
  keep_going_ = &keep_going;
  wake_.notify_all();
  for (;;) {
    const bool ready = consumed_ < next_ && done_[consumed_];
    if (!ready && before_wait) {
      hold.unlock();
      before_wait();
      hold.lock();
    }
    // The next job in order once it is prepared; the end once nothing more will be.
    prepared_.wait(hold, [&] {
      if (consumed_ < next_ && done_[consumed_]) return true;
      // A worker still counted in asking_ may yet start a job, so the run cannot end before it
      // reaches zero.
      return consumed_ == next_ && asking_ == 0 && (halted_ || next_ >= count_);
    });
    if (consumed_ == next_) break;
    const size_t n = consumed_;
    hold.unlock();
    consume(n);
    hold.lock();
    ++consumed_;
    wake_.notify_all();  // the window moved on
  }
  const size_t started = next_;
  count_ = 0;
  next_ = 0;
  consumed_ = 0;
  // The null pointer keeps can_start false between runs, so idle workers never call a function
  // that is gone.
  prepare_ = nullptr;
  keep_going_ = nullptr;
  return started;
}

void CapturePool::work() {
  std::unique_lock hold(mutex_);
  for (;;) {
    wake_.wait(hold, [&] { return quit_ || can_start(); });
    if (quit_) return;
    const std::function<bool()>& keep_going = *keep_going_;
    const std::function<void(size_t)>& prepare = *prepare_;
    // Counted before the lock is released, which keeps run from returning while this worker uses
    // the caller's functions.
    ++asking_;
    hold.unlock();
    const bool go = keep_going();
    hold.lock();
    // The question comes before the number is taken, so a job refused is never counted
    // as started; another worker may have taken the last number meanwhile.
    if (!go) halted_ = true;
    if (go && can_start()) {
      const size_t n = next_++;
      hold.unlock();
      prepare(n);
      hold.lock();
      done_[n] = 1;
    }
    --asking_;
    prepared_.notify_all();
  }
}

}  // namespace kelvo::watch
