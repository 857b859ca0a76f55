#include "previews/preview_coalescer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelvo::previews {
namespace {

using namespace std::chrono_literals;

// A render that waits until it is let go, counting its runs.
struct GatedCoalescerRender {
  std::atomic<int> runs{0};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Result<std::string> outcome = std::string("png-bytes");

  PreviewCoalescer::Render fn() {
    return [this]() -> Result<std::string> {
      if (runs.fetch_add(1) == 0) {
        entered.set_value();
        released.wait();
      }
      return outcome;
    };
  }
};

// Starts a first request that holds the render, then a second one for the same key
// that arrives while it renders; lets the render go and returns both outcomes.
std::pair<Result<std::string>, Result<std::string>> two_overlapping(PreviewCoalescer& table,
                                                                     GatedCoalescerRender& render) {
  auto first = std::async(std::launch::async, [&] { return table.run("k", render.fn()); });
  render.entered.get_future().wait();
  std::promise<void> second_started;
  auto second = std::async(std::launch::async, [&] {
    second_started.set_value();
    return table.run("k", render.fn());
  });
  second_started.get_future().wait();
  std::this_thread::sleep_for(100ms);  // the second is now waiting on the entry
  render.release.set_value();
  return {first.get(), second.get()};
}

TEST(PreviewCoalescerTest, TwoOverlappingRequestsShareOneRenderAndItsBytes) {
  PreviewCoalescer table;
  GatedCoalescerRender render;
  auto [a, b] = two_overlapping(table, render);
  EXPECT_EQ(render.runs.load(), 1);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, "png-bytes");
  EXPECT_EQ(*b, *a);
  EXPECT_EQ(table.in_flight(), 0u);  // the table keeps no pictures
}

TEST(PreviewCoalescerTest, AFailureReachesEveryWaiterAndIsNotKept) {
  PreviewCoalescer table;
  GatedCoalescerRender render;
  render.outcome = failure("snapshot_not_available");
  auto [a, b] = two_overlapping(table, render);
  ASSERT_FALSE(a.ok());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(a.error(), "snapshot_not_available");
  EXPECT_EQ(b.error(), "snapshot_not_available");
  // The next request renders again.
  auto again = table.run("k", [] { return Result<std::string>(std::string("fresh")); });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "fresh");
}

TEST(PreviewCoalescerTest, ARenderThatThrowsFailsItsRequestAndWaitersAndTheKeyIsFreed) {
  PreviewCoalescer table;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    return table.run("k", [&]() -> Result<std::string> {
      entered.set_value();
      released.wait();
      throw std::runtime_error("decoder blew up");
    });
  });
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return table.run("k", [] { return Result<std::string>("x"); }); });
  std::this_thread::sleep_for(100ms);
  release.set_value();
  auto a = first.get();
  auto b = second.get();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "preview_coalesce_done");
  // The second either waited for the thrown render or came after it and rendered.
  if (!b.ok()) {
    EXPECT_EQ(b.error(), "preview_coalesce_done");
  }
  EXPECT_EQ(table.in_flight(), 0u);
}

TEST(PreviewCoalescerTest, ManyRequestsOfOneKeyNeverRenderAtTheSameTime) {
  PreviewCoalescer table;
  std::atomic<int> rendering{0};
  std::atomic<int> most{0};
  std::atomic<int> renders{0};
  auto render = [&]() -> Result<std::string> {
    const int now = rendering.fetch_add(1) + 1;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    renders.fetch_add(1);
    std::this_thread::sleep_for(50us);
    rendering.fetch_sub(1);
    return std::string("p");
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto got = table.run("k", render);
        EXPECT_TRUE(got.ok() && *got == "p");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);  // never two renders of one key at once
  EXPECT_LT(renders.load(), 8 * 300);  // overlapping requests shared renders
  EXPECT_EQ(table.in_flight(), 0u);
}

}  // namespace
}  // namespace kelvo::previews
