// The tray refresh: the snapshot taken on a real worker thread, its menu applied on
// the test's own "main thread" queue, one refresh at a time and none lost.
#include "desktop_shell/tray_menu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvo::desktop_shell {
namespace {

// A main thread's queue, and a snapshot source the test lets go of.
struct RefreshBench {
  std::mutex mutex;
  std::condition_variable changed;
  bool release_snapshot = false;
  int snapshots_started = 0;
  std::deque<std::function<void()>> main_queue;
  std::vector<uint64_t> applied;  // protected_file_count of each applied snapshot
  // Started by the refresher from any thread (a refresh may start the next one from
  // its worker): guarded by their own mutex.
  std::mutex workers_mutex;
  std::vector<std::thread> workers;

  TrayMenuRefresher::Hooks hooks() {
    TrayMenuRefresher::Hooks h;
    h.take_snapshot = [this]() -> std::optional<TrayMenuSnapshot> {
      std::unique_lock lock(mutex);
      const int n = ++snapshots_started;
      changed.notify_all();
      changed.wait(lock, [this] { return release_snapshot; });
      TrayMenuSnapshot s;
      s.protected_file_count = static_cast<uint64_t>(n);
      return s;
    };
    h.spawn_blocking = [this](std::function<void()> task) {
      std::lock_guard lock(workers_mutex);
      workers.emplace_back(std::move(task));
    };
    h.post_to_main = [this](std::function<void()> fn) {
      std::lock_guard lock(mutex);
      main_queue.push_back(std::move(fn));
      changed.notify_all();
    };
    h.apply = [this](const TrayMenuSnapshot& s) { applied.push_back(s.protected_file_count); };
    return h;
  }

  // Runs the next posted function on this thread, waiting for it; false when none
  // came within a limit far beyond what a loaded machine needs.
  bool run_next_on_main() {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(30), [this] { return !main_queue.empty(); })) return false;
      fn = std::move(main_queue.front());
      main_queue.pop_front();
    }
    fn();
    return true;
  }

  void wait_for_snapshots(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return snapshots_started >= n; });
  }

  void release() {
    std::lock_guard lock(mutex);
    release_snapshot = true;
    changed.notify_all();
  }

  // Joins every worker started so far, and those they start, until none is left.
  // Whatever a test's snapshot hooks refer to must outlive this.
  void join_workers() {
    for (;;) {
      std::vector<std::thread> started;
      {
        std::lock_guard lock(workers_mutex);
        if (workers.empty()) return;
        started.swap(workers);
      }
      for (auto& t : started) t.join();
    }
  }

  ~RefreshBench() {
    release();
    join_workers();
  }
};

// Requests made while a refresh is under way are not lost: however many came, one
// more refresh runs once the first reached the main thread, so the menu shows what
// changed while the first snapshot was taken.
TEST(TrayRefresh, RequestsDuringARefreshRunOnceMoreAfterIt) {
  RefreshBench bench;
  TrayMenuRefresher refresher(bench.hooks());
  ASSERT_TRUE(refresher.request());
  bench.wait_for_snapshots(1);
  EXPECT_FALSE(refresher.request()) << "folded into the refresh after this one";
  EXPECT_FALSE(refresher.request());
  bench.release();
  ASSERT_TRUE(bench.run_next_on_main());
  EXPECT_EQ(bench.applied, std::vector<uint64_t>{1});
  EXPECT_TRUE(refresher.in_flight()) << "the one more refresh is under way";
  ASSERT_TRUE(bench.run_next_on_main()) << "the one more refresh never came";
  EXPECT_EQ(bench.applied, (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(refresher.in_flight());
  bench.join_workers();
  EXPECT_EQ(bench.snapshots_started, 2) << "one more, not one per request";
  EXPECT_TRUE(bench.main_queue.empty());
  // Once idle, a request starts a refresh at once.
  ASSERT_TRUE(refresher.request());
  bench.run_next_on_main();
  EXPECT_EQ(bench.applied, (std::vector<uint64_t>{1, 2, 3}));
}

// A request while a refresh found nothing to show is not lost either.
TEST(TrayRefresh, ARequestDuringARefreshWithoutASnapshotRunsOnceMore) {
  RefreshBench bench;
  TrayMenuRefresher::Hooks hooks = bench.hooks();
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool first_started = false, let_go = false;
  int calls = 0;
  hooks.take_snapshot = [&]() -> std::optional<TrayMenuSnapshot> {
    std::unique_lock lock(gate_mutex);
    if (++calls == 1) {
      first_started = true;
      gate.notify_all();
      gate.wait(lock, [&] { return let_go; });
      return std::nullopt;
    }
    TrayMenuSnapshot s;
    s.protected_file_count = 7;
    return s;
  };
  TrayMenuRefresher refresher(std::move(hooks));
  ASSERT_TRUE(refresher.request());
  {
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return first_started; });
  }
  EXPECT_FALSE(refresher.request());
  {
    std::lock_guard lock(gate_mutex);
    let_go = true;
  }
  gate.notify_all();
  ASSERT_TRUE(bench.run_next_on_main()) << "the one more refresh never came";
  EXPECT_EQ(bench.applied, std::vector<uint64_t>{7});
  EXPECT_FALSE(refresher.in_flight());
  // The snapshot hook above refers to this test's gate: its workers end first.
  bench.join_workers();
}

TEST(TrayRefresh, TheFlagIsClearedBeforeTheMenuIsApplied) {
  RefreshBench bench;
  TrayMenuRefresher refresher(bench.hooks());
  bool accepted_during_apply = false;
  TrayMenuRefresher::Hooks hooks = bench.hooks();
  hooks.apply = [&](const TrayMenuSnapshot& s) {
    bench.applied.push_back(s.protected_file_count);
    if (bench.applied.size() == 1) accepted_during_apply = refresher.request();
  };
  refresher = TrayMenuRefresher(std::move(hooks));
  bench.release();
  ASSERT_TRUE(refresher.request());
  bench.run_next_on_main();
  EXPECT_TRUE(accepted_during_apply);
  bench.run_next_on_main();
  EXPECT_EQ(bench.applied.size(), 2u);
}

TEST(TrayRefresh, NoSnapshotLeavesTheMenuAndClearsTheFlag) {
  RefreshBench bench;
  TrayMenuRefresher::Hooks hooks = bench.hooks();
  hooks.take_snapshot = [] { return std::optional<TrayMenuSnapshot>(); };
  TrayMenuRefresher refresher(std::move(hooks));
  ASSERT_TRUE(refresher.request());
  bench.join_workers();
  EXPECT_FALSE(refresher.in_flight());
  EXPECT_TRUE(bench.main_queue.empty());
  EXPECT_TRUE(refresher.request());
}

}  // namespace
}  // namespace kelvo::desktop_shell
