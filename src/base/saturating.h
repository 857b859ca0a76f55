// Counting sizes without wrapping around.
#pragma once

#include <cstdint>

namespace kelvo {

// a + b, or the largest 64-bit value when the sum does not fit.
inline uint64_t add_saturating(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

}  // namespace kelvo
