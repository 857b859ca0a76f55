// Exact-length reads at given offsets of an open file, through one reused window so
// that rows read one after another cost one system call per window, not per row.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/unique_fd.h"

namespace kelvo::previews::detail {

class PsdFileWindow {
 public:
  // Reads `fd`, a regular file of `size` bytes.
  PsdFileWindow(UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}

  uint64_t size() const { return size_; }

  // Whether the `length` bytes from `offset` lie inside the file (no overflow).
  bool holds(uint64_t offset, uint64_t length) const { return offset <= size_ && length <= size_ - offset; }

  // The `length` bytes at `offset`, valid until the next call; an empty span when they
  // cannot all be read (past the end, a read error). `length` 0 gives an empty span
  // too, which callers do not ask for.
  std::span<const uint8_t> read(uint64_t offset, size_t length);

 private:
  bool fill(uint64_t offset, size_t length, uint8_t* out);

  UniqueFd fd_;
  uint64_t size_ = 0;
  std::vector<uint8_t> window_;
  uint64_t window_offset_ = 0;
  size_t window_length_ = 0;
};

}  // namespace kelvo::previews::detail
