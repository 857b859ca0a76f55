/*
 * Runs real thread pools and timers through their public calls and checks what comes back: a
 * handle's result or error text, a count, an order in time, or the line written to stderr. Tests
 * steer the work with two helpers, a gate that holds it in place and a counter that tells how far
 * it got, so that few checks depend on a sleep. Waits are bounded, and a hang shows as a failed
 * check. Tasks capture the test's locals by reference; most tests therefore declare those locals
 * before the runtime, which is then destroyed first.
 */
#include "os/runtime/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a test waits for something that should happen almost at once; generous, so
// that a loaded machine never fails a correct runtime.
constexpr auto kPatience = 30s;

// Counts events; a test waits, with a bound, until enough have happened.
class Counter {
 public:
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    // Notified after the lock is let go, so a woken waiter does not run straight into a held
    // mutex. No wake-up is lost, because the count changed under that mutex.
    changed_.notify_all();
  }
  int value() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool reaches(int wanted) const {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first wait, so a count already reached returns at once.
    // False means the patience ran out.
    return changed_.wait_for(lock, kPatience, [&] { return count_ >= wanted; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int count_ = 0;
};

// Work waits on a gate until the test opens it (or, should the test fail first, until the
// patience runs out, so that the runtime can still be joined).
class Gate {
 public:
  // To be called once per gate: a second set_value on the same promise throws std::future_error.
  void open() { opened_.set_value(); }
  void wait() const { waiter_.wait_for(kPatience); }

 private:
  std::promise<void> opened_;
  // Built from opened_, so it must stay declared after it: members are initialised in declaration
  // order. It is a shared future because several jobs may wait on one gate.
  std::shared_future<void> waiter_ = opened_.get_future().share();
};

// Waits until a timer started now, `delay` later, has fired: a marker for "everything due
// before then has had its chance".
void let_time_pass(Runtime& rt, Clock::duration delay) {
  std::promise<void> fired;
  // The returned handle is dropped at once, and the timer is still expected to fire: letting go of
  // a handle does not cancel.
  rt.schedule_after(delay, [&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(kPatience), std::future_status::ready);
}

template <class T>
std::string outcome(const Result<T>& r) {
  // Flattens a result to one word, so that a failed comparison prints the error itself. The value
  // is not looked at.
  return r.ok() ? "ok" : r.error();
}

TEST(RuntimeTest, SpawnRunsTheTaskOnAnotherThread) {
  std::thread::id ran_on;
  Runtime rt;
  auto handle = rt.spawn([&] { ran_on = std::this_thread::get_id(); });
  ASSERT_TRUE(handle.wait_for(kPatience));
  EXPECT_EQ(outcome(handle.get()), "ok");
  // get() uses the handle up; its result can be taken once.
  EXPECT_FALSE(handle.valid());
  EXPECT_NE(ran_on, std::thread::id());
  EXPECT_NE(ran_on, std::this_thread::get_id());

  // An empty function is refused through the handle, so the caller learns of it from get() as with
  // any other failure.
  EXPECT_EQ(outcome(rt.spawn(nullptr).get()), "invalid_input");
}

TEST(RuntimeTest, EverySpawnRunsWhenSpawnedFromManyThreadsAndFromTasks) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  constexpr int kNestedEvery = 10;  // every tenth task spawns one more
  // 4 * 250 = 1000 outer tasks, plus 1000 / 10 = 100 nested ones (i = 0, 10, ... 240 makes 25 for
  // each thread), 1100 in all. The sum holds only while kPerThread is a multiple of kNestedEvery.
  constexpr int kTotal = kThreads * kPerThread + kThreads * kPerThread / kNestedEvery;
  Counter done;
  Runtime rt(RuntimeOptions{.task_threads = 2});

  std::vector<std::thread> spawners;
  for (int t = 0; t < kThreads; ++t) {
    spawners.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        rt.spawn([&, i] {
          if (i % kNestedEvery == 0) rt.spawn([&] { done.add(); });
          done.add();
        });
      }
    });
  }
  for (auto& s : spawners) s.join();
  // The joined spawners have queued the outer tasks, but nested ones may still be to come.
  // Shutting down before the full count is reached could refuse those.
  ASSERT_TRUE(done.reaches(kTotal));
  rt.shutdown();
  // reaches() is content with more than it asked for; this equality also catches a task that ran
  // twice.
  EXPECT_EQ(done.value(), kTotal);
}

TEST(RuntimeTest, SpawnBlockingDeliversTheResult) {
  Runtime rt;
  auto number = rt.spawn_blocking([] { return 42; });
  auto text = rt.spawn_blocking([] { return std::string("kelvo"); });
  // Both the callable and its result can be moved but not copied, so the pool may copy neither on
  // the way. The lambda is mutable because it moves its own capture out.
  auto owned = rt.spawn_blocking([p = std::make_unique<int>(7)]() mutable { return std::move(p); });
  std::atomic<bool> ran{false};
  auto nothing = rt.spawn_blocking([&] { ran = true; });

  auto n = number.get();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 42);
  auto t = text.get();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "kelvo");
  auto o = owned.get();
  ASSERT_TRUE(o.ok());
  ASSERT_NE(*o, nullptr);
  EXPECT_EQ(**o, 7);
  EXPECT_EQ(outcome(nothing.get()), "ok");
  EXPECT_TRUE(ran);
}

TEST(RuntimeTest, BlockingWorkDoesNotStarveTheTaskPool) {
  constexpr int kJobs = 4;
  Gate release;
  Counter started;
  Runtime rt(RuntimeOptions{.task_threads = 2});

  std::vector<TaskHandle<int>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    // i is captured by value, as the loop changes it while the jobs run; each job returns its own
    // number to show that handles and results are not mixed up.
    jobs.push_back(rt.spawn_blocking([&, i] {
      started.add();
      release.wait();
      return i;
    }));
  }
  // All of them at once: the pool grew a thread for each.
  ASSERT_TRUE(started.reaches(kJobs));

  // Four jobs are blocked at this point and there are two task threads. Were the jobs run on
  // those, this task would not get a turn until the gate opened.
  auto task = rt.spawn([] {});
  EXPECT_TRUE(task.wait_for(kPatience));

  release.open();
  for (int i = 0; i < kJobs; ++i) {
    auto r = jobs[i].get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, i);
  }
}

TEST(RuntimeTest, BlockingPoolQueuesBeyondItsBound) {
  constexpr int kJobs = 6;
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  Runtime rt(RuntimeOptions{.task_threads = 2, .max_blocking_threads = 2});

  std::vector<TaskHandle<void>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(rt.spawn_blocking([&] {
      int now = ++in_flight;
      int seen = most_in_flight.load();
      // Keeps the highest count seen. A failed exchange reloads seen: with now = 2 and seen = 1,
      // another thread storing 2 first makes seen 2 and ends the loop.
      while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);  // stands for blocking I/O
      --in_flight;
    }));
  }
  for (auto& job : jobs) EXPECT_EQ(outcome(job.get()), "ok");
  // An upper bound only: a slow machine may run the jobs one by one and never have two in flight.
  EXPECT_LE(most_in_flight.load(), 2);
}

TEST(RuntimeTest, TimeoutFailsWhileTheLateWorkFinishesOnItsOwn) {
  struct Late {
    std::promise<void> finished;
    std::string text;
  };
  auto release = std::make_shared<Gate>();
  auto late = std::make_shared<Late>();
  // Taken while the test still holds late, which it gives up before the work ends.
  auto finished = late->finished.get_future();
  Runtime rt;

  // The work holds shared pointers by value, since it outlives this call. Its gate stays shut far
  // longer than 50 ms, so the timeout comes first.
  Result<int> r = rt.spawn_blocking_with_timeout(
      [release, late] {
        release->wait();
        late->text = "written after the caller gave up";
        late->finished.set_value();
        return 1;
      },
      50ms);
  EXPECT_EQ(outcome(r), "timeout");

  late.reset();  // only the work holds its state now
  release->open();
  EXPECT_EQ(finished.wait_for(kPatience), std::future_status::ready);
}

TEST(RuntimeTest, TimeoutPassesOnWhatWorkThatFinishesInTimeDelivers) {
  Runtime rt;
  auto value = rt.spawn_blocking_with_timeout([] { return 5; }, kPatience);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 5);

  ::testing::internal::CaptureStderr();
  Status thrown = rt.spawn_blocking_with_timeout([] { throw std::runtime_error("no disk"); },
                                                 kPatience);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome(thrown), "task_failed");
  EXPECT_EQ(err, "[runtime] task failed: no disk\n");
}

TEST(RuntimeTest, ScheduleAfterFiresOnceItsDelayHasPassed) {
  // The task records the time itself, so a late wake-up of the test's thread does not count. Only
  // the lower bound is checked, as a busy machine may fire late.
  std::promise<Clock::time_point> fired;
  Runtime rt;
  const auto start = Clock::now();
  auto timer = rt.schedule_after(50ms, [&] { fired.set_value(Clock::now()); });
  auto when = fired.get_future();
  ASSERT_EQ(when.wait_for(kPatience), std::future_status::ready);
  EXPECT_GE(when.get() - start, 50ms);
}

TEST(RuntimeTest, CancelledScheduleNeverFires) {
  std::atomic<bool> fired{false};
  Runtime rt;
  auto timer = rt.schedule_after(20ms, [&] { fired = true; });
  EXPECT_TRUE(timer.active());
  timer.cancel();
  EXPECT_FALSE(timer.active());
  timer.cancel();  // again: nothing happens

  // Ten times the cancelled delay: a timer that was still armed would have fired by then.
  let_time_pass(rt, 200ms);
  EXPECT_FALSE(fired);
}

TEST(RuntimeTest, EveryRepeatsUntilCancelled) {
  Counter runs;
  Runtime rt;
  auto timer = rt.every(5ms, [&] { runs.add(); });
  ASSERT_TRUE(runs.reaches(3));
  timer.cancel();
  EXPECT_FALSE(timer.active());
  // Read after cancel() has returned, which waits for a run in progress, so no run can still be
  // about to add to it.
  const int after_cancel = runs.value();

  let_time_pass(rt, 100ms);
  EXPECT_EQ(runs.value(), after_cancel);
}

TEST(RuntimeTest, EveryCanBeCancelledFromInsideItsOwnTask) {
  std::promise<TimerHandle> handle;
  std::shared_future<TimerHandle> self = handle.get_future().share();
  Counter runs;
  Runtime rt;

  // The task needs the handle that every() is only about to return. A third run that came before
  // set_value would wait in self.get() until the handle is there.
  handle.set_value(rt.every(2ms, [&] {
    runs.add();
    if (runs.value() == 3) self.get().cancel();  // returns at once from the timer's own run
  }));
  ASSERT_TRUE(runs.reaches(3));

  // The third run counts itself before it cancels, so reaches(3) can return in between. This pause
  // lets the cancel happen and would show a fourth run.
  let_time_pass(rt, 100ms);
  EXPECT_EQ(runs.value(), 3);
  EXPECT_FALSE(self.get().active());
}

TEST(RuntimeTest, EveryStartsEachRunAPeriodAfterThePreviousEnded) {
  constexpr auto kPeriod = 10ms;
  constexpr int kRuns = 4;
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;  // start, end
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlapped{false};
  Counter runs;
  Runtime rt(RuntimeOptions{.task_threads = 4});

  auto timer = rt.every(kPeriod, [&] {
    if (++in_flight > 1) overlapped = true;
    auto start = Clock::now();
    // A run takes 30 ms with a period of 10 ms. Timed from start to start, the second run would
    // begin inside the first; timed from the end, starts are at least 40 ms apart. Four task
    // threads leave room for an overlap to show.
    std::this_thread::sleep_for(3 * kPeriod);  // a run longer than the period
    {
      std::lock_guard lock(mutex);
      spans.emplace_back(start, Clock::now());
    }
    --in_flight;
    runs.add();
  });
  ASSERT_TRUE(runs.reaches(kRuns));
  timer.cancel();

  EXPECT_FALSE(overlapped);
  std::lock_guard lock(mutex);
  for (std::size_t i = 1; i < spans.size(); ++i) {
    EXPECT_GE(spans[i].first - spans[i - 1].second, kPeriod) << "run " << i;
  }
}

TEST(RuntimeTest, CancelWaitsForTheRunInProgress) {
  std::promise<void> started;
  std::atomic<bool> first{true};
  Gate release;
  std::atomic<bool> finished{false};
  Runtime rt;

  auto timer = rt.every(1ms, [&] {
    // Guards the promise, which may be set once; a later run finds first already false.
    if (first.exchange(false)) started.set_value();
    release.wait();
    finished = true;
  });
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);

  // cancel() is expected to block here, so it runs on its own thread, and reads finished the
  // moment it returns.
  auto cancelling = std::async(std::launch::async, [&] {
    timer.cancel();
    return finished.load();
  });
  // Still waiting after 50 ms, because the run is held at the gate. A failed EXPECT lets the test
  // go on, so the gate is opened in either case.
  EXPECT_EQ(cancelling.wait_for(50ms), std::future_status::timeout);
  release.open();
  ASSERT_EQ(cancelling.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(cancelling.get()) << "cancel returned before the run had ended";
}

TEST(RuntimeTest, AnExceptionInAnyKindOfWorkIsReportedAndThePoolCarriesOn) {
  struct Case {
    std::string name;
    std::function<void()> raise;
    std::string line;
  } cases[] = {
      {"std::exception", [] { throw std::runtime_error("disk\non fire"); },
       "[runtime] task failed: disk on fire\n"},
      {"anything else", [] { throw 42; }, "[runtime] task failed: unknown exception\n"},
  };
  // One thread in each pool: the work after the failure runs on the very thread that saw it.
  Runtime rt(RuntimeOptions{.task_threads = 1, .max_blocking_threads = 1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counter timer_runs;
    ::testing::internal::CaptureStderr();

    EXPECT_EQ(outcome(rt.spawn(c.raise).get()), "task_failed");
    EXPECT_EQ(outcome(rt.spawn_blocking(c.raise).get()), "task_failed");
    auto timer = rt.every(1ms, [&] {
      timer_runs.add();
      // Only the first run throws. Reaching three runs then shows that a failed run does not end
      // the timer.
      if (timer_runs.value() == 1) c.raise();
    });
    EXPECT_TRUE(timer_runs.reaches(3));
    // timer_runs belongs to this pass of the loop while the runtime outlives it, so the timer has
    // to be stopped before the pass ends.
    timer.cancel();

    std::string err = ::testing::internal::GetCapturedStderr();
    // One line each from the task, the blocking job and the timer's first run.
    EXPECT_EQ(err, c.line + c.line + c.line);
    EXPECT_EQ(outcome(rt.spawn([] {}).get()), "ok");
    EXPECT_EQ(outcome(rt.spawn_blocking([] {}).get()), "ok");
  }
}

TEST(RuntimeTest, ShutdownFinishesQueuedWorkAndStopsTimers) {
  constexpr int kQueued = 20;
  Gate release;
  std::promise<void> blocker_started;
  Counter done;
  std::atomic<bool> timer_fired{false};
  Runtime rt(RuntimeOptions{.task_threads = 1});

  // Occupies the single task thread, so the twenty tasks spawned below are still queued when
  // shutdown is asked for.
  rt.spawn([&] {
    blocker_started.set_value();
    release.wait();
  });
  ASSERT_EQ(blocker_started.get_future().wait_for(kPatience), std::future_status::ready);
  for (int i = 0; i < kQueued; ++i) rt.spawn([&] { done.add(); });
  auto blocking = rt.spawn_blocking([&] { done.add(); });
  auto later = rt.schedule_after(1h, [&] { timer_fired = true; });
  auto repeating = rt.every(1h, [&] { timer_fired = true; });

  // Called on another thread because shutdown waits for the queue, which cannot move until the
  // gate is opened here.
  auto stopping = std::async(std::launch::async, [&] { rt.shutdown(); });
  release.open();
  ASSERT_EQ(stopping.wait_for(kPatience), std::future_status::ready);

  // Twenty queued tasks and the blocking job make 21; the task at the gate does not count itself.
  EXPECT_EQ(done.value(), kQueued + 1);
  EXPECT_EQ(outcome(blocking.get()), "ok");
  EXPECT_FALSE(timer_fired);
  EXPECT_FALSE(later.active());
  EXPECT_FALSE(repeating.active());
}

TEST(RuntimeTest, ShutdownTwiceIsSafeAndLaterWorkIsDropped) {
  std::atomic<bool> ran{false};
  // Declared outside the block so that the handle is still there after the runtime has been
  // destroyed.
  TimerHandle outlives_runtime;
  {
    Runtime rt;
    outlives_runtime = rt.every(1h, [] {});
    auto first = std::async(std::launch::async, [&] { rt.shutdown(); });
    auto second = std::async(std::launch::async, [&] { rt.shutdown(); });
    ASSERT_EQ(first.wait_for(kPatience), std::future_status::ready);
    ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
    rt.shutdown();
    EXPECT_TRUE(rt.stopped());

    // Refused work still gives a handle that is ready with an error, so get() does not hang on a
    // task that will not run.
    EXPECT_EQ(outcome(rt.spawn([&] { ran = true; }).get()), "runtime_stopped");
    EXPECT_EQ(outcome(rt.spawn_blocking([&] { ran = true; }).get()), "runtime_stopped");
    EXPECT_EQ(outcome(rt.spawn_blocking_with_timeout([&] { ran = true; }, kPatience)),
              "runtime_stopped");
    EXPECT_FALSE(rt.schedule_after(1ms, [&] { ran = true; }).active());
    EXPECT_FALSE(rt.every(1ms, [&] { ran = true; }).active());
  }
  EXPECT_FALSE(ran);
  EXPECT_FALSE(outlives_runtime.active());
  outlives_runtime.cancel();  // harmless once the runtime is gone
}

TEST(RuntimeTest, ShutdownFromInsideATaskLeavesTheJoiningToTheOwner) {
  Runtime rt;
  // A thread cannot join itself, so shutdown has to return here without waiting for this task's
  // own thread.
  auto task = rt.spawn([&] { rt.shutdown(); });
  ASSERT_TRUE(task.wait_for(kPatience));
  EXPECT_EQ(outcome(task.get()), "ok");
  EXPECT_TRUE(rt.stopped());
  rt.shutdown();  // joins
}

TEST(RuntimeTest, TheProcessWideRuntimeIsOneInstance) {
  EXPECT_EQ(&runtime(), &runtime());
  // The shared runtime is left running: a stopped one refuses work, and later users in this
  // process get the same instance.
  auto answer = runtime().spawn_blocking([] { return 3; });
  auto r = answer.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3);
}

}  // namespace
}  // namespace kelvo
