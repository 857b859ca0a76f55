/*
 * Inflates a zlib stream row by row. Each call points zlib at the row buffer, refills the input
 * when zlib has used it up, and undoes prediction in place before handing out the row. The zlib
 * state and the count of bytes read carry over between calls, so rows come strictly in order.
 */
#include "analysis/psd/psd_zip_rows.h"

#include <algorithm>
#include <cstring>

namespace kelvo::analysis::psd {
namespace {

// Compressed input handed to zlib at once.
constexpr size_t kInflateInputBytes = 64 * 1024;

}  // namespace

PsdZipRows::PsdZipRows(PsdByteSource& source, uint64_t offset, uint64_t length, size_t row_bytes, uint16_t depth,
                       bool predicted)
    : source_(source), offset_(offset), length_(length), depth_(depth), predicted_(predicted), row_(row_bytes) {
  // Null allocator fields make zlib use its own, and zero avail_in makes the first next() read
  // input.
  std::memset(&zip_, 0, sizeof zip_);
  open_ = inflateInit(&zip_) == Z_OK;
}

PsdZipRows::~PsdZipRows() {
  if (open_) inflateEnd(&zip_);
}

PsdZipRow PsdZipRows::next(std::span<const uint8_t>& out) {
  if (!open_ || ended_) return PsdZipRow::damaged;
  zip_.next_out = row_.data();
  zip_.avail_out = uInt(row_.size());
  while (zip_.avail_out > 0) {
    // Refills only when zlib has nothing left, because next_in points into input_ and assign
    // overwrites it.
    if (zip_.avail_in == 0) {
      const uint64_t left = length_ - consumed_;
      if (left == 0) return PsdZipRow::damaged;
      const size_t n = size_t(std::min<uint64_t>(left, kInflateInputBytes));
      const auto input = source_.read(offset_ + consumed_, n);
      if (input.empty()) return PsdZipRow::truncated;
      input_.assign(input.begin(), input.end());
      consumed_ += n;
      zip_.next_in = input_.data();
      zip_.avail_in = uInt(n);
    }
    const int rc = inflate(&zip_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      ended_ = true;
      if (zip_.avail_out > 0) return PsdZipRow::damaged;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return PsdZipRow::damaged;
    // Z_BUF_ERROR only means no progress was possible. With the input used up the loop refills;
    // with input still waiting, another call would not help.
    if (rc == Z_BUF_ERROR && zip_.avail_in > 0) return PsdZipRow::damaged;
  }
  // A stream that ended with this row gives no more; the next call says so.
  if (predicted_) undo_prediction();
  out = row_;
  return PsdZipRow::ok;
}

void PsdZipRows::undo_prediction() {
  const size_t n = row_.size();
  if (depth_ == 16) {
    for (size_t i = 2; i + 1 < n; i += 2) {
      // Big-endian sums wrap at 16 bits: after 01 FF, a stored 00 02 becomes 02 01. Going left to
      // right, the previous sample is already restored.
      const uint16_t v = uint16_t((row_[i] << 8 | row_[i + 1]) + (row_[i - 2] << 8 | row_[i - 1]));
      row_[i] = uint8_t(v >> 8);
      row_[i + 1] = uint8_t(v);
    }
    return;
  }
  // Bytes wrap at 256: 10, 5, 255 becomes 10, 15, 14. For 32 bits this must precede the
  // regrouping, as the differences run across the planes.
  for (size_t i = 1; i < n; ++i) row_[i] = uint8_t(row_[i] + row_[i - 1]);
  if (depth_ != 32) return;
  // The row is four planes of width bytes (each sample's first bytes, then its second
  // ...): put every sample's bytes back together.
  const size_t width = n / 4;
  scratch_.resize(n);
  for (size_t x = 0; x < width; ++x) {
    // With width 3, sample 1 takes row bytes 1, 4, 7 and 10.
    for (size_t b = 0; b < 4; ++b) scratch_[x * 4 + b] = row_[b * width + x];
  }
  std::copy(scratch_.begin(), scratch_.begin() + ptrdiff_t(width * 4), row_.begin());
}

}  // namespace kelvo::analysis::psd
