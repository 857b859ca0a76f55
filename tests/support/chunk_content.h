// Helpers of the chunk store's tests: seeded content, sources that read short or
// produce zeros without holding them, a clock the tests set, and a manifest whose
// chunks are put out of order.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "history/chunks/content_source.h"
#include "history/chunks/delta_manifest.h"

namespace kelvo::testing {

// `size` bytes of SplitMix64 output (seed `seed`), each value as 8 little-endian bytes.
inline std::string chunk_test_seeded_bytes(uint64_t seed, size_t size) {
  std::string out(size, '\0');
  uint64_t state = seed;
  for (size_t at = 0; at < size; at += 8) {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (size_t b = 0; b < 8 && at + b < size; ++b) out[at + b] = static_cast<char>((z >> (8 * b)) & 0xff);
  }
  return out;
}

// Writes `size` bytes of seeded content to a new file at `path`, 8 MiB at a time (each
// block chunk_test_seeded_bytes of its own seed), so a large file never lies in
// memory whole. The same seed and size give the same file.
inline IoStatus write_chunk_test_file(const std::filesystem::path& path, uint64_t seed, uint64_t size) {
  constexpr uint64_t kBlock = 8 << 20;
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return failure(IoError::from_errno(errno));
  IoStatus out;
  for (uint64_t at = 0, block = 0; at < size && out.ok(); at += kBlock, ++block) {
    out = write_all(fd, chunk_test_seeded_bytes(seed * 1000003 + block, std::min(kBlock, size - at)));
  }
  if (::close(fd) != 0 && out.ok()) out = failure(IoError::from_errno(errno));
  return out;
}

// Content in memory given out in reads of at most `step` bytes, never as one view:
// what a pipe or a slow disk does.
class ShortReadSource final : public history::ContentSource {
 public:
  ShortReadSource(std::string_view bytes, size_t step) : bytes_(bytes), step_(step) {}
  IoResult<size_t> read_at(uint64_t offset, char* out, size_t max) override {
    if (offset >= bytes_.size()) return size_t{0};
    const size_t n = std::min<uint64_t>({max, step_, bytes_.size() - offset});
    std::memcpy(out, bytes_.data() + offset, n);
    ++reads;
    return n;
  }
  size_t reads = 0;

 private:
  std::string_view bytes_;
  size_t step_;
};

// `size` zero bytes, produced on demand.
class ZeroSource final : public history::ContentSource {
 public:
  explicit ZeroSource(uint64_t size) : size_(size) {}
  IoResult<size_t> read_at(uint64_t offset, char* out, size_t max) override {
    if (offset >= size_) return size_t{0};
    const size_t n = std::min<uint64_t>(max, size_ - offset);
    std::memset(out, 0, n);
    return n;
  }

 private:
  uint64_t size_;
};

// Rewrites the delta manifest at `path` with its first two chunk entries swapped and
// its manifestId recomputed: a manifest that passes every check of its own and lists
// only good chunks, yet describes content no version had. False when the manifest
// does not load, has fewer than two different chunks, or cannot be written back as
// one that loads.
inline bool swap_first_two_manifest_chunks(const std::filesystem::path& path) {
  auto manifest = history::load_local_delta_manifest(path);
  if (!manifest.ok() || manifest->chunks.size() < 2 || manifest->chunks[0] == manifest->chunks[1]) return false;
  std::swap(manifest->chunks[0], manifest->chunks[1]);
  manifest->manifest_id =
      history::local_delta_manifest_id(manifest->file_id, manifest->size, manifest->mtime, manifest->chunks);
  if (!write_file_atomic_at(path, history::write_local_delta_manifest_json(*manifest)).ok()) return false;
  return history::load_local_delta_manifest(path).ok();
}

// A clock whose first reading is 0 and every later one `later_ms`.
class ChunkTestClock final : public Clock {
 public:
  explicit ChunkTestClock(int64_t later_ms) : later_ms_(later_ms) {}
  std::chrono::steady_clock::time_point steady_now() const override {
    const int64_t ms = readings_++ == 0 ? 0 : later_ms_;
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
  }
  void sleep_for(std::chrono::milliseconds) const override {}

 private:
  int64_t later_ms_;
  mutable int readings_ = 0;
};

}  // namespace kelvo::testing
