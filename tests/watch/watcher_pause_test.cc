// The watcher pause: a hold waits for the cycle in progress, keeps new cycles back
// until the last overlapping hold ends, and the local watcher's thread obeys it.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "watch/local_watcher_thread.h"
#include "watch/loop_drive.h"
#include "watch/watcher_pause.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

TEST(WatcherPause, AHoldWaitsForTheRunningCycleAndHoldsTheNextBack) {
  watch::WatcherPause pause;
  ASSERT_TRUE(pause.try_begin_cycle());
  std::atomic<bool> held{false};
  auto holder = std::async(std::launch::async, [&] {
    auto hold = pause.hold();
    held = true;
    // Overlapping holds: the watchers go on only after the last one.
    auto second = pause.hold();
    { auto drop = std::move(hold); }
    return pause.try_begin_cycle();
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(held.load()) << "the hold did not wait for the running cycle";
  EXPECT_FALSE(pause.try_begin_cycle()) << "a cycle started while a hold was waiting";
  pause.end_cycle();
  EXPECT_FALSE(holder.get()) << "a cycle started while the second hold was in force";
  EXPECT_TRUE(held.load());
  EXPECT_TRUE(pause.try_begin_cycle());
  pause.end_cycle();
}

TEST(WatcherPause, TheWatcherThreadRunsNoCycleWhileHeld) {
  testing::LoopDrive drive(testing::loop_wall_start_ms());
  watch::WatcherPause& pause = watch::install_watcher_pause(*drive.state->services);
  EXPECT_EQ(&watch::install_watcher_pause(*drive.state->services), &pause);
  watch::LocalWatcherThread thread(drive.state);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (thread.cycles_done() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GE(thread.cycles_done(), 1u);
  uint64_t held_at = 0;
  {
    auto hold = pause.hold();
    EXPECT_EQ(pause.running(), 0u);
    held_at = thread.cycles_done();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(thread.cycles_done(), held_at);
  }
  while (thread.cycles_done() == held_at && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(thread.cycles_done(), held_at);
  // Stopping while a hold is in force ends the thread too.
  auto hold = pause.hold();
  thread.stop();
}

}  // namespace
}  // namespace kelvo
