#include "base/malloc_reuse.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

#if defined(__GLIBC__)
// glibc refuses thresholds beyond its limits; the program's settings must be taken.
TEST(MallocReuse, GlibcTakesTheSettings) {
  EXPECT_TRUE(keep_freed_memory_for_reuse());
}
#endif

}  // namespace
}  // namespace kelvo
