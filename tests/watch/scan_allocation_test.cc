// The watcher's scan of an unchanged tree, and the ignore test of each of its keys,
// must not allocate once the scan buffer has grown: counted here by replacing the
// program's operator new (counting only on the thread that asks for it).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "support/temp_folder.h"
#include "support/test_files.h"
#include "watch/folder_walk.h"
#include "watch/ignore_rules.h"

namespace {

thread_local bool scan_alloc_counting = false;
std::atomic<size_t> scan_alloc_count{0};

void* scan_alloc_counted(std::size_t size) {
  if (scan_alloc_counting) ++scan_alloc_count;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return scan_alloc_counted(size); }
void* operator new[](std::size_t size) { return scan_alloc_counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kelvo::watch {
namespace {

size_t scan_allocations_of(const std::function<void()>& work) {
  scan_alloc_count = 0;
  scan_alloc_counting = true;
  work();
  scan_alloc_counting = false;
  return scan_alloc_count.load();
}

TEST(FolderScanAllocation, AnUnchangedTreeIsScannedAndJudgedWithoutAllocating) {
  testing::TempFolder root;
  for (int f = 0; f < 40; ++f) {
    for (int i = 0; i < 50; ++i) {
      testing::put(root.path() / ("client " + std::to_string(f)) / "work in progress" /
                       ("cover design version " + std::to_string(i) + ".psd"),
                   "x");
    }
  }
  testing::put(root.path() / ".git/config", "x");
  FolderScan scan;
  ASSERT_TRUE(local_watcher_scan(root.path(), scan).ok());
  ASSERT_EQ(scan.size(), 2000u);

  size_t watched = 0;
  const size_t allocations = scan_allocations_of([&] {
    for (int cycle = 0; cycle < 3; ++cycle) {
      if (!local_watcher_scan(root.path(), scan).ok()) return;
      for (size_t i = 0; i < scan.size(); ++i) watched += local_watcher_ignore(scan.key(i)) ? 0 : 1;
    }
  });
  EXPECT_EQ(watched, 3 * 2000u);
  EXPECT_EQ(allocations, 0u);
  // The count does see allocations: the list-returning walk makes one path per file.
  EXPECT_GE(scan_allocations_of([&] { (void)local_watcher_walk(root.path(), 0, kLocalWatcherMaxDepth); }), 2000u);
}

}  // namespace
}  // namespace kelvo::watch
