#include "base/malloc_reuse.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace kelvo {

bool keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
  constexpr int kLargestHeapBlock = 64 << 20;
  constexpr int kKeptFreeHeap = 128 << 20;
  const bool mmap_set = ::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock) == 1;
  const bool trim_set = ::mallopt(M_TRIM_THRESHOLD, kKeptFreeHeap) == 1;
  return mmap_set && trim_set;
#else
  return false;
#endif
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
