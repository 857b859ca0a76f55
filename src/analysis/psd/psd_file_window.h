// Exact-length reads at given offsets of an open file, through one reused window so
// that rows read one after another cost one system call per window, not per row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "analysis/psd/psd_byte_source.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace kelvo::analysis::psd {

class PsdFileWindow final : public PsdByteSource {
 public:
  // Reads `fd`, a regular file of `size` bytes.
  PsdFileWindow(UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}

  uint64_t size() const override { return size_; }

  // The `length` bytes at `offset`, valid until the next call; an empty span when they
  // cannot all be read (past the end, a read error). `length` 0 gives an empty span
  // too, which callers do not ask for.
  std::span<const uint8_t> read(uint64_t offset, size_t length) override;

 private:
  bool fill(uint64_t offset, size_t length, uint8_t* out);

  UniqueFd fd_;
  uint64_t size_ = 0;
  std::vector<uint8_t> window_;
  uint64_t window_offset_ = 0;
  size_t window_length_ = 0;
};

// Opens `path` for reading: a regular file (links followed), opened without blocking
// so a FIFO in its place never hangs the reader. Errors: the I/O code ("path_not_found"
// and the like); "not_a_regular_file" (a directory, FIFO or device).
Result<PsdFileWindow> open_psd_file(const std::filesystem::path& path);

}  // namespace kelvo::analysis::psd
