#include "os/runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "os/runtime/blocking_pool.h"

namespace kelvo {

namespace detail {

void report_task_failure(std::exception_ptr error) noexcept {
  try {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::replace(what.begin(), what.end(), '\n', ' ');
    std::string line = "[runtime] task failed: " + what + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    // Out of memory while reporting: nothing more can be done.
  }
}

// One timer. `mutex` guards every field and every use of `timer`, which the runtime
// destroys before its io_context; a handle may keep the state itself alive longer.
struct TimerState {
  std::mutex mutex;
  std::condition_variable idle;          // signalled when a run ends
  std::optional<asio::steady_timer> timer;
  std::function<void()> task;            // released when the timer finishes
  std::chrono::steady_clock::duration period{};
  bool periodic = false;
  bool cancelled = false;
  bool finished = false;                 // no run will start any more
  bool running = false;
  std::thread::id runner;                // the thread of the run in progress
};

}  // namespace detail

using detail::TimerState;

namespace {

constexpr unsigned kDefaultMaxBlockingThreads = 64;

// The runtime whose task pool runs on this thread, if any.
thread_local const void* t_current_task_pool = nullptr;

unsigned task_thread_count(const RuntimeOptions& options) {
  if (options.task_threads != 0) return options.task_threads;
  return std::max(2u, std::thread::hardware_concurrency());
}

bool run_guarded(const std::function<void()>& task) {
  try {
    task();
    return true;
  } catch (...) {
    detail::report_task_failure(std::current_exception());
    return false;
  }
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(RuntimeOptions options);

  bool on_own_thread() const { return t_current_task_pool == this || blocking.on_pool_thread(); }
  void work();
  TimerHandle start_timer(std::chrono::steady_clock::duration first, std::function<void()> task,
                          bool periodic, std::chrono::steady_clock::duration period);
  void arm(const std::shared_ptr<TimerState>& timer, std::chrono::steady_clock::duration after);
  void on_timer(const std::shared_ptr<TimerState>& timer, const asio::error_code& ec);
  void finish(const std::shared_ptr<TimerState>& timer, std::unique_lock<std::mutex>& lock);
  void stop();
  void shutdown();

  // Declared first so that it is destroyed last, after every timer bound to it.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::mutex keep_running_mutex;

  // New work is taken only while `accepting`; readers hold it shared while they queue.
  std::shared_mutex accept_mutex;
  bool accepting = true;

  std::mutex timers_mutex;  // taken after a timer's own mutex, never before
  std::unordered_set<std::shared_ptr<TimerState>> timers;

  std::vector<std::thread> workers;  // fixed once constructed
  detail::BlockingPool blocking;

  std::mutex join_mutex;
  bool joined = false;
};

Runtime::Impl::Impl(RuntimeOptions options)
    : io(static_cast<int>(task_thread_count(options))),
      blocking(options.max_blocking_threads ? options.max_blocking_threads
                                            : kDefaultMaxBlockingThreads) {
  const unsigned count = task_thread_count(options);
  keep_running.emplace(io.get_executor());
  workers.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    try {
      workers.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      std::string line = std::string("[runtime] cannot start a task thread: ") + e.what() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      break;
    }
  }
  if (workers.empty()) accepting = false;
}

void Runtime::Impl::work() {
  t_current_task_pool = this;
  pthread_setname_np(pthread_self(), "kelvo-task");
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // Handlers catch what tasks throw; this is the last line of defence.
      detail::report_task_failure(std::current_exception());
    }
  }
}

TimerHandle Runtime::Impl::start_timer(std::chrono::steady_clock::duration first,
                                       std::function<void()> task, bool periodic,
                                       std::chrono::steady_clock::duration period) {
  if (!task) return {};
  auto timer = std::make_shared<TimerState>();
  timer->task = std::move(task);
  timer->periodic = periodic;
  timer->period = period;
  {
    std::shared_lock accept(accept_mutex);
    if (!accepting) return {};
    std::lock_guard lock(timers_mutex);
    timers.insert(timer);
  }
  std::unique_lock lock(timer->mutex);
  if (timer->cancelled) {  // shutdown came in between
    finish(timer, lock);
  } else {
    timer->timer.emplace(io);
    arm(timer, first);
  }
  return TimerHandle(timer);
}

void Runtime::Impl::arm(const std::shared_ptr<TimerState>& timer,
                        std::chrono::steady_clock::duration after) {
  timer->timer->expires_after(after);
  timer->timer->async_wait([this, timer](const asio::error_code& ec) { on_timer(timer, ec); });
}

void Runtime::Impl::on_timer(const std::shared_ptr<TimerState>& timer, const asio::error_code& ec) {
  std::unique_lock lock(timer->mutex);
  if (ec || timer->cancelled) {
    finish(timer, lock);
    return;
  }
  timer->running = true;
  timer->runner = std::this_thread::get_id();
  lock.unlock();
  // `task` is only replaced by finish(), which cannot happen while `running` is set.
  run_guarded(timer->task);
  lock.lock();
  timer->running = false;
  timer->runner = {};
  timer->idle.notify_all();
  if (timer->periodic && !timer->cancelled) {
    arm(timer, timer->period);
  } else {
    finish(timer, lock);
  }
}

void Runtime::Impl::finish(const std::shared_ptr<TimerState>& timer,
                           std::unique_lock<std::mutex>& lock) {
  timer->finished = true;
  timer->timer.reset();
  // The task may hold a handle on its own timer; releasing it breaks that cycle. It is
  // destroyed outside the lock, since its captures may call back into the handle.
  auto task = std::move(timer->task);
  timer->task = nullptr;
  {
    std::lock_guard registry(timers_mutex);
    timers.erase(timer);
  }
  lock.unlock();
  task = nullptr;
}

void Runtime::Impl::stop() {
  {
    std::unique_lock accept(accept_mutex);
    accepting = false;
  }
  std::vector<std::shared_ptr<TimerState>> live;
  {
    std::lock_guard lock(timers_mutex);
    live.assign(timers.begin(), timers.end());
  }
  for (const auto& timer : live) {
    std::lock_guard lock(timer->mutex);
    timer->cancelled = true;
    if (timer->timer) timer->timer->cancel();
  }
  {
    std::lock_guard lock(keep_running_mutex);
    keep_running.reset();  // the workers leave once the queued work is done
  }
  blocking.stop();
}

void Runtime::Impl::shutdown() {
  stop();
  if (on_own_thread()) return;
  std::lock_guard lock(join_mutex);
  if (joined) return;
  for (auto& worker : workers) worker.join();
  blocking.join();
  // Every timer has finished by now; drop whatever is left before the io_context goes.
  std::vector<std::shared_ptr<TimerState>> left;
  {
    std::lock_guard registry(timers_mutex);
    left.assign(timers.begin(), timers.end());
    timers.clear();
  }
  for (const auto& timer : left) {
    std::lock_guard timer_lock(timer->mutex);
    timer->finished = true;
    timer->timer.reset();
  }
  joined = true;
}

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() {
  if (impl_->on_own_thread()) {
    // Its threads cannot be joined from one of them; leaving the state behind is safer
    // than pulling it from under them.
    impl_->stop();
    std::fputs("[runtime] destroyed from one of its own threads; its threads are left running\n",
               stderr);
    (void)impl_.release();
    return;
  }
  impl_->shutdown();
}

TaskHandle<void> Runtime::spawn(std::function<void()> task) {
  auto state = std::make_shared<detail::TaskState<void>>();
  if (!task) {
    state->complete(failure("invalid_input"));
    return TaskHandle<void>(std::move(state));
  }
  {
    std::shared_lock accept(impl_->accept_mutex);
    if (impl_->accepting) {
      asio::post(impl_->io, [state, task = std::move(task)] {
        if (run_guarded(task)) {
          state->complete(Status());
        } else {
          state->complete(failure("task_failed"));
        }
      });
      return TaskHandle<void>(std::move(state));
    }
  }
  state->complete(failure("runtime_stopped"));
  return TaskHandle<void>(std::move(state));
}

Status Runtime::submit_blocking(std::function<void()> job) {
  std::shared_lock accept(impl_->accept_mutex);
  if (!impl_->accepting) return failure("runtime_stopped");
  switch (impl_->blocking.submit(std::move(job))) {
    case detail::BlockingPool::Submit::queued:
      return {};
    case detail::BlockingPool::Submit::stopped:
      return failure("runtime_stopped");
    case detail::BlockingPool::Submit::no_thread:
      break;
  }
  return failure("task_failed");
}

TimerHandle Runtime::schedule_after(std::chrono::steady_clock::duration delay,
                                    std::function<void()> task) {
  return impl_->start_timer(delay, std::move(task), false, {});
}

TimerHandle Runtime::every(std::chrono::steady_clock::duration period, std::function<void()> task) {
  period = std::max<std::chrono::steady_clock::duration>(period, std::chrono::milliseconds(1));
  return impl_->start_timer(period, std::move(task), true, period);
}

void Runtime::shutdown() { impl_->shutdown(); }

bool Runtime::stopped() const {
  std::shared_lock accept(impl_->accept_mutex);
  return !impl_->accepting;
}

Runtime& runtime() {
  static Runtime instance;
  return instance;
}

TimerHandle::TimerHandle(std::shared_ptr<detail::TimerState> state)
    : state_(std::move(state)) {}

void TimerHandle::cancel() const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->cancelled = true;
  if (state_->timer) state_->timer->cancel();
  if (state_->running && state_->runner == std::this_thread::get_id()) return;
  state_->idle.wait(lock, [this] { return !state_->running; });
}

bool TimerHandle::active() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->cancelled && !state_->finished;
}

}  // namespace kelvo
