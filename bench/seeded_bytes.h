// Reproducible incompressible bytes for the benchmarks: a SplitMix64 stream from `seed`.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace kelvo::bench {

// `size` bytes (a multiple of 8) of the SplitMix64 stream that starts at `seed`.
inline std::string seeded_bytes(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t state = seed;
  for (size_t at = 0; at + 8 <= out.size(); at += 8) {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    std::memcpy(out.data() + at, &z, 8);
  }
  return out;
}

}  // namespace kelvo::bench
