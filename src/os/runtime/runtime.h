// Runtime: the program's background threads — a task pool with timers for short work, and
// a separate, growing pool for work that blocks (file and network I/O, child processes).
//
// Tasks on the task pool should not block for long: they share a few threads (by default
// max(2, hardware threads)). Work that waits goes to spawn_blocking, whose pool starts
// another thread whenever all of its threads are busy, up to a bound (64 by default);
// beyond that, jobs queue. Blocking work therefore never starves the task pool.
//
// An exception escaping a task, a blocking job or a timer's task is caught at the pool,
// reported as one line "[runtime] task failed: <what>" on standard error, and the thread
// carries on; a handle waiting for that work gets "task_failed".
//
// Every function may be called from any thread, including from inside tasks. After
// shutdown has begun, new work is dropped: spawn and spawn_blocking hand back
// "runtime_stopped", new timers are inactive. Work queued before then still runs.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "os/runtime/task_handle.h"
#include "os/runtime/timer_handle.h"

namespace kelvo {

struct RuntimeOptions {
  // Threads of the task pool; 0 means max(2, std::thread::hardware_concurrency()).
  unsigned task_threads = 0;
  // Most threads the blocking pool grows to; 0 means 64.
  unsigned max_blocking_threads = 0;
};

namespace detail {
// Writes "[runtime] task failed: <what>" for an exception that escaped some work.
void report_task_failure(std::exception_ptr error) noexcept;
}  // namespace detail

class Runtime {
 public:
  // Starts the task pool's threads; the blocking pool starts threads as work arrives.
  Runtime();
  explicit Runtime(RuntimeOptions options);
  // shutdown(). Must not run on one of this runtime's own threads.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the task pool; never blocks the caller. The handle (which may be
  // dropped) reports completion, "task_failed", "runtime_stopped", or "invalid_input"
  // for an empty function.
  TaskHandle<void> spawn(std::function<void()> task);

  // Runs `work` (a callable taking no arguments, returning T or void) on the blocking pool;
  // the handle delivers its result. Errors: "task_failed", "runtime_stopped".
  template <class F>
  auto spawn_blocking(F&& work) -> TaskHandle<std::invoke_result_t<std::decay_t<F>&>>;

  // Runs `work` on the blocking pool and waits at most `limit` for its result; fails with
  // "timeout" when the limit passes first. The work cannot be interrupted: it keeps running
  // and its late result is discarded, so anything it touches must be owned by it (captured
  // by value or through shared_ptr), never borrowed from the caller's stack. Blocks the
  // calling thread, so a task on the task pool should use spawn_blocking instead.
  template <class F>
  auto spawn_blocking_with_timeout(F&& work, std::chrono::steady_clock::duration limit)
      -> Result<std::invoke_result_t<std::decay_t<F>&>>;

  // Runs `task` once on the task pool after `delay`, unless cancelled first.
  TimerHandle schedule_after(std::chrono::steady_clock::duration delay, std::function<void()> task);

  // Runs `task` on the task pool every `period` until cancelled or shut down. The first run
  // starts one period after this call; each further run starts one period after the
  // previous run ended, so runs never overlap or pile up, whatever they take. A period
  // below one millisecond counts as one millisecond.
  TimerHandle every(std::chrono::steady_clock::duration period, std::function<void()> task);

  // Stops accepting work, cancels every timer, lets both pools finish the work already
  // queued and joins their threads. Safe to call repeatedly and concurrently. Called from
  // inside one of this runtime's own tasks, it does everything but the joining and returns
  // (the destructor or a later call from outside joins).
  void shutdown();

  // True once shutdown has begun.
  bool stopped() const;

 private:
  // Queues a job on the blocking pool; fails with "runtime_stopped" or "task_failed".
  Status submit_blocking(std::function<void()> job);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide runtime, started on first use with the default options. Call
// runtime().shutdown() before leaving main; otherwise its threads are joined while static
// objects are destroyed.
Runtime& runtime();

template <class F>
auto Runtime::spawn_blocking(F&& work) -> TaskHandle<std::invoke_result_t<std::decay_t<F>&>> {
  using Fn = std::decay_t<F>;
  using T = std::invoke_result_t<Fn&>;
  static_assert(!std::is_reference_v<T>, "blocking work must return a value, not a reference");

  auto state = std::make_shared<detail::TaskState<T>>();
  // Held through a shared_ptr so that move-only callables fit into std::function.
  auto fn = std::make_shared<Fn>(std::forward<F>(work));
  Status queued = submit_blocking([state, fn]() {
    try {
      if constexpr (std::is_void_v<T>) {
        (*fn)();
        state->complete(Status());
      } else {
        state->complete(Result<T>((*fn)()));
      }
    } catch (...) {
      detail::report_task_failure(std::current_exception());
      state->complete(failure("task_failed"));
    }
  });
  if (!queued.ok()) state->complete(std::move(queued).take_failure());
  return TaskHandle<T>(std::move(state));
}

template <class F>
auto Runtime::spawn_blocking_with_timeout(F&& work, std::chrono::steady_clock::duration limit)
    -> Result<std::invoke_result_t<std::decay_t<F>&>> {
  auto handle = spawn_blocking(std::forward<F>(work));
  if (!handle.wait_for(limit)) return failure("timeout");
  return handle.get();
}

}  // namespace kelvo
