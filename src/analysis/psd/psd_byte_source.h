// Where a Photoshop reader takes a document's bytes from: an open file read through a
// reused window (psd_file_window.h) or bytes already in memory. Every read states its
// offset and length and is checked against the document's size first, so a length
// read from the document can never make a reader look past its end.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kelvo::analysis::psd {

class PsdByteSource {
 public:
  virtual ~PsdByteSource() = default;

  // The document's size in bytes.
  virtual uint64_t size() const = 0;

  // The `length` bytes at `offset`, valid until the next read; an empty span when they
  // cannot all be had (past the end, a read error) or `length` is 0.
  virtual std::span<const uint8_t> read(uint64_t offset, size_t length) = 0;

  // Whether the `length` bytes from `offset` lie inside the document (no overflow).
  bool holds(uint64_t offset, uint64_t length) const {
    return offset <= size() && length <= size() - offset;
  }
};

// Bytes in memory, owned by the caller and outliving the source.
class PsdMemorySource final : public PsdByteSource {
 public:
  explicit PsdMemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  explicit PsdMemorySource(std::string_view bytes)
      : bytes_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}

  uint64_t size() const override { return bytes_.size(); }
  std::span<const uint8_t> read(uint64_t offset, size_t length) override {
    if (length == 0 || !holds(offset, length)) return {};
    return bytes_.subspan(size_t(offset), length);
  }

 private:
  std::span<const uint8_t> bytes_;
};

// The big-endian unsigned number in `bytes` (at most 8 of them).
inline uint64_t psd_be(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (uint8_t b : bytes) v = v << 8 | b;
  return v;
}

}  // namespace kelvo::analysis::psd
