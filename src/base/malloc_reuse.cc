#include "base/malloc_reuse.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace kelvo {

namespace {

constexpr size_t kLargestHeapBlock = size_t{64} << 20;
constexpr size_t kKeptFreeHeap = size_t{128} << 20;
// glibc gives a thread that meets a busy arena a new one, up to eight per core; each
// keeps the free memory of the work that ran on it, so the heap of a program with many
// worker threads grows by whole arenas that one thread used once. Two arenas and the
// threads' own caches of small blocks serve the program's work as well.
constexpr int kMallocArenas = 2;
std::atomic<bool> g_freed_memory_kept{false};
// Steady-clock milliseconds of the last history work, and of the last give-back.
std::atomic<int64_t> g_last_work_ms{0};
std::atomic<int64_t> g_last_give_back_ms{0};

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void note_reuse_work() { g_last_work_ms.store(steady_ms(), std::memory_order_relaxed); }

bool give_back_freed_memory(bool force, int64_t idle_ms) {
  const int64_t now = steady_ms();
  const int64_t work = g_last_work_ms.load(std::memory_order_relaxed);
  if (!force) {
    // Nothing new to give back since the last time, or work still going on.
    if (work == 0 || work <= g_last_give_back_ms.load(std::memory_order_relaxed)) return false;
    if (now - work < idle_ms) return false;
  }
  g_last_give_back_ms.store(now, std::memory_order_relaxed);
#if defined(__GLIBC__)
  ::malloc_trim(0);
  return true;
#else
  return false;
#endif
}

bool keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
  const bool mmap_set = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargestHeapBlock)) == 1;
  const bool trim_set = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeHeap)) == 1;
  const bool arenas_set = ::mallopt(M_ARENA_MAX, kMallocArenas) == 1;
  g_freed_memory_kept.store(mmap_set && trim_set);
  return mmap_set && trim_set && arenas_set;
#else
  return false;
#endif
}

void populate_heap_for(size_t bytes) {
  constexpr size_t kLeastBytes = size_t{1} << 20;
  // Below the largest heap block, with room for the allocator's own words.
  constexpr size_t kMostBytes = kLargestHeapBlock - (size_t{1} << 16);
  if (!g_freed_memory_kept.load(std::memory_order_relaxed) || bytes < kLeastBytes) return;
  bytes = std::min(bytes, kMostBytes);
  void* block = std::malloc(bytes);
  if (block == nullptr) return;
  populate_for_writing(block, bytes);
  std::free(block);
}

void populate_for_writing(void* data, size_t bytes) {
  constexpr size_t kLeastBytes = size_t{1} << 20;
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (data == nullptr || bytes < kLeastBytes) return;
  static const uintptr_t page = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<uintptr_t>(size) : uintptr_t{4096};
  }();
  // Only pages wholly inside the block: the allocator's neighbouring blocks are not ours.
  const uintptr_t first = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
  if (end <= first) return;
#if defined(MADV_HUGEPAGE)
  const uintptr_t huge_first = (first + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t huge_end = end & ~(kHugePage - 1);
  if (huge_end > huge_first) {
    (void)::madvise(reinterpret_cast<void*>(huge_first), huge_end - huge_first, MADV_HUGEPAGE);
  }
#endif
#if defined(MADV_POPULATE_WRITE)
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#endif
}

}  // namespace kelvo
