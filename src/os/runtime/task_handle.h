// TaskHandle<T>: the outcome of one piece of work handed to the runtime.
//
// The work fills the handle exactly once, with its value or with an error code:
// "task_failed" when the work threw (the exception was reported on standard error),
// "runtime_stopped" when the runtime was shutting down and never ran it. A handle is
// owned by one thread at a time, like std::future; the work and the handle may live on
// different threads, and dropping the handle never affects the work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.h"

namespace kelvo {

namespace detail {

// Shared by a handle and the job that completes it. The first outcome wins.
template <class T>
class TaskState {
 public:
  void complete(Result<T> outcome) {
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return;
      outcome_.emplace(std::move(outcome));
    }
    done_.notify_all();
  }

  bool ready() const {
    std::lock_guard lock(mutex_);
    return outcome_.has_value();
  }

  void wait() const {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return outcome_.has_value(); });
  }

  bool wait_for(std::chrono::steady_clock::duration limit) const {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, limit, [this] { return outcome_.has_value(); });
  }

  Result<T> take() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return outcome_.has_value(); });
    return std::move(*outcome_);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable done_;
  std::optional<Result<T>> outcome_;
};

}  // namespace detail

template <class T>
class TaskHandle {
 public:
  // An empty handle: valid() is false.
  TaskHandle() = default;
  // A handle on a job's shared state; made by the runtime.
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state)
      : state_(std::move(state)) {}

  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;

  // Whether the handle still refers to work whose outcome has not been taken by get().
  bool valid() const { return state_ != nullptr; }

  // Whether the outcome is there, so that get() would not block. False for an empty handle.
  bool ready() const { return state_ && state_->ready(); }

  // Blocks until the outcome is there. Returns at once for an empty handle.
  void wait() const {
    if (state_) state_->wait();
  }

  // Blocks until the outcome is there or `limit` has passed; true when it is there.
  bool wait_for(std::chrono::steady_clock::duration limit) const {
    return state_ && state_->wait_for(limit);
  }

  // Blocks until the outcome is there and hands it over; the handle is empty afterwards.
  // Precondition: valid(). An empty handle yields "task_failed".
  Result<T> get() {
    if (!state_) return failure("task_failed");
    auto state = std::move(state_);
    return state->take();
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace kelvo
