#include "base/malloc_reuse.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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

}  // namespace kelvo
