// The command thread and the big-stack thread of start-up.
#include <pthread.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_thread.h"
#include "app/stack_thread.h"

namespace kelvo {
namespace {

TEST(CommandThread, RunsJobsOneAtATimeInOrderOffTheCaller) {
  CommandThread commands;
  std::vector<int> order;  // touched only by the command thread
  std::vector<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::promise<void> done;
  constexpr int kJobs = 200;
  std::vector<std::thread> posters;
  // Jobs of one poster keep their order; a throwing job does not stop the thread.
  commands.post([] { throw std::runtime_error("a body that throws"); });
  for (int i = 0; i < kJobs; ++i) {
    // Captures i by value, because the loop variable has moved on by the time the job runs; the
    // rest is shared by reference.
    commands.post([&, i] {
      // fetch_add returns the previous count, so anything but 0 means another job is still inside.
      // The yield below widens the window in which such an overlap would show.
      if (running.fetch_add(1) != 0) overlaps.fetch_add(1);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      std::this_thread::yield();
      running.fetch_sub(1);
      // Has to come after the push_backs: set_value and the wait on its future order the threads,
      // which lets the test read both vectors without a lock.
      if (i == kJobs - 1) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(order.size(), static_cast<size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(order[i], i);
  for (const auto& id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(CommandThread, DestructionLetsTheRunningJobFinish) {
  std::atomic<bool> finished{false};
  std::promise<void> started;
  auto started_future = started.get_future();
  {
    // The inner scope runs the destructor while the job is still sleeping. Waiting for started
    // first ensures that the job is running by then and not merely queued.
    CommandThread commands;
    commands.post([&] {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    });
    ASSERT_EQ(started_future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  EXPECT_TRUE(finished.load());
}

TEST(StackThread, WorkRunsOnAThreadWithTheStackAsked) {
  constexpr size_t kBytes = 8388608;
  size_t stack = 0;
  std::thread::id worker;
  // The name has 21 characters, more than the 15 Linux accepts for a thread name, and the work
  // must run all the same. If the attributes cannot be read, stack stays 0 and the size check
  // fails.
  ASSERT_TRUE(run_on_thread_with_stack(kBytes, "kelvo-config-and-more", [&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    worker = std::this_thread::get_id();
  }));
  // run_on_thread_with_stack has joined: the work is done.
  EXPECT_GE(stack, kBytes);
  EXPECT_NE(worker, std::this_thread::get_id());
}

}  // namespace
}  // namespace kelvo
