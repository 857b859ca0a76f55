#include "base/malloc_reuse.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace kelvo {

namespace {

constexpr size_t kLargestHeapBlock = size_t{64} << 20;
constexpr size_t kKeptFreeHeap = size_t{128} << 20;
// glibc gives a thread that meets a busy arena a new one, up to eight per core; each
// keeps the free memory of the work that ran on it. malloc_trim gives back only the
// free pages inside an arena's chunks and the main heap's top, never the free top of
// another arena's heap: what a worker thread's arena freed last stays resident until
// the program ends (tens of MiB after a long parse on a worker). So every thread
// allocates from the main arena; the threads' own caches of small blocks keep them
// from waiting on each other.
constexpr int kMallocArenas = 1;
// While no long history work runs the allocator keeps little: blocks from kReuseWorthBytes
// up are mappings of their own, unmapped when freed (a picture's pixels and its encoded
// copies, a history index read whole: tens of MiB freed a moment after they were
// written, while browsing), and a free heap top over 4 MiB shrinks at once.
constexpr size_t kLeanLargestHeapBlock = kReuseWorthBytes;
constexpr size_t kLeanKeptFreeHeap = size_t{4} << 20;
std::atomic<bool> g_freed_memory_kept{false};
// Whether the settings of keep_freed_memory_for_reuse are in force (long history work
// ran since the last give-back), else the lean ones.
std::atomic<bool> g_keeping{false};
// Steady-clock milliseconds of the last history work, and of the last give-back.
std::atomic<int64_t> g_last_work_ms{0};
std::atomic<int64_t> g_last_give_back_ms{0};

// The ranges asked as huge pages (populate_for_writing) since the last give-back. The
// kernel's khugepaged fills such a range back to whole 2 MiB pages while any one of its
// 4 KiB pages is in use, making up to 511 given-back pages present again within
// minutes; so the give-back withdraws the ask first. A ring of a fixed size: a range
// past it is forgotten (its pages may be filled again, nothing worse).
struct HugeRange {
  uintptr_t first = 0;
  uintptr_t end = 0;
};
constexpr size_t kHugeRangesKept = 128;
std::mutex g_huge_ranges_mutex;
std::array<HugeRange, kHugeRangesKept> g_huge_ranges;
size_t g_huge_ranges_next = 0;

void note_huge_range(uintptr_t first, uintptr_t end) {
  std::lock_guard lock(g_huge_ranges_mutex);
  for (const HugeRange& range : g_huge_ranges) {
    if (range.first == first && range.end == end) return;  // one document loaded again
  }
  g_huge_ranges[g_huge_ranges_next] = {first, end};
  g_huge_ranges_next = (g_huge_ranges_next + 1) % kHugeRangesKept;
}

void withdraw_huge_ranges() {
#if defined(MADV_NOHUGEPAGE)
  std::lock_guard lock(g_huge_ranges_mutex);
  for (HugeRange& range : g_huge_ranges) {
    // A range no longer mapped, or mapped again for something else, is refused or
    // loses an ask nobody else made (the program asks huge pages nowhere else).
    if (range.end > range.first) {
      (void)::madvise(reinterpret_cast<void*>(range.first), range.end - range.first, MADV_NOHUGEPAGE);
    }
    range = {};
  }
  g_huge_ranges_next = 0;
#endif
}

// Puts the allocator's thresholds for keeping (long history work runs) or for giving
// back at once (none runs); the first caller that changes the mode sets them.
void keep_freed_heap(bool keep) {
#if defined(__GLIBC__)
  if (!g_freed_memory_kept.load(std::memory_order_relaxed)) return;  // never asked to keep
  if (g_keeping.load(std::memory_order_relaxed) == keep) return;
  // Two threads changing it at once leave the thresholds of the mode last written.
  static std::mutex changing;
  std::lock_guard lock(changing);
  if (g_keeping.load(std::memory_order_relaxed) == keep) return;
  g_keeping.store(keep, std::memory_order_relaxed);
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(keep ? kLargestHeapBlock : kLeanLargestHeapBlock));
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(keep ? kKeptFreeHeap : kLeanKeptFreeHeap));
#else
  (void)keep;
#endif
}

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool note_reuse_work(size_t text_bytes) {
  if (text_bytes < kReuseWorthBytes) return false;
  g_last_work_ms.store(steady_ms(), std::memory_order_relaxed);
  keep_freed_heap(true);
  return true;
}

void keep_little_until_long_work() { keep_freed_heap(false); }

// The idle give-back looks only at the time of the last long work: a later time puts
// it off to a minute from now.
void give_back_again_when_idle() { g_last_work_ms.store(steady_ms(), std::memory_order_relaxed); }

bool idle_give_back_due(int64_t now_ms, int64_t last_work_ms, int64_t last_give_back_ms, int64_t idle_ms) {
  return now_ms - std::max(last_work_ms, last_give_back_ms) >= idle_ms;
}

bool give_back_freed_memory(bool force, int64_t idle_ms) {
  const int64_t now = steady_ms();
  if (!force && !idle_give_back_due(now, g_last_work_ms.load(std::memory_order_relaxed),
                                    g_last_give_back_ms.load(std::memory_order_relaxed), idle_ms)) {
    return false;
  }
  g_last_give_back_ms.store(now, std::memory_order_relaxed);
  keep_freed_heap(false);
  withdraw_huge_ranges();
#if defined(__GLIBC__)
  ::malloc_trim(0);
  return true;
#else
  return false;
#endif
}

bool give_back_after_background_work(int64_t every_ms) {
  // Long history work keeps its freed memory for its next load until the idle give-back.
  if (g_keeping.load(std::memory_order_relaxed)) return false;
  if (steady_ms() - g_last_give_back_ms.load(std::memory_order_relaxed) < every_ms) return false;
  return give_back_freed_memory(/*force=*/true);
}

bool keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
  const bool mmap_set = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargestHeapBlock)) == 1;
  const bool trim_set = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeHeap)) == 1;
  const bool arenas_set = ::mallopt(M_ARENA_MAX, kMallocArenas) == 1;
  g_freed_memory_kept.store(mmap_set && trim_set);
  g_keeping.store(mmap_set && trim_set);
  return mmap_set && trim_set && arenas_set;
#else
  return false;
#endif
}

void populate_heap_for(size_t bytes) {
  constexpr size_t kLeastBytes = size_t{1} << 20;
  // Below the largest heap block, with room for the allocator's own words.
  constexpr size_t kMostBytes = kLargestHeapBlock - (size_t{1} << 16);
  if (!g_keeping.load(std::memory_order_relaxed) || bytes < kLeastBytes) return;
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
  if (huge_end > huge_first &&
      ::madvise(reinterpret_cast<void*>(huge_first), huge_end - huge_first, MADV_HUGEPAGE) == 0) {
    note_huge_range(huge_first, huge_end);
  }
#endif
#if defined(MADV_POPULATE_WRITE)
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#endif
}

}  // namespace kelvo
