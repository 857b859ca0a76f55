#include "core/app_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

class SilentHandle : public AppHandle {
 public:
  void emit(std::string_view, std::string_view) override {}
};

// The slot is one per process, so its whole life is one test: empty at start,
// filled once, never replaced; readers racing the write see null or the handle.
TEST(GlobalAppHandle, EmptyThenWrittenOnce) {
  EXPECT_EQ(global_app_handle(), nullptr);
  EXPECT_FALSE(set_global_app_handle(nullptr));
  EXPECT_EQ(global_app_handle(), nullptr);

  auto first = std::make_shared<SilentHandle>();
  std::atomic<bool> stop{false};
  std::atomic<int> odd_reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_ptr<AppHandle> seen = global_app_handle();
        if (seen != nullptr && seen != first) odd_reads.fetch_add(1);
      }
    });
  }
  EXPECT_TRUE(set_global_app_handle(first));
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(odd_reads.load(), 0);

  EXPECT_EQ(global_app_handle(), first);
  EXPECT_FALSE(set_global_app_handle(std::make_shared<SilentHandle>()));
  EXPECT_FALSE(set_global_app_handle(nullptr));
  EXPECT_EQ(global_app_handle(), first);
}

}  // namespace
}  // namespace kelvo
