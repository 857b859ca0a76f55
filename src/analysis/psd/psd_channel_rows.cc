/*
 * Decodes one channel a row at a time, by the method named in the 2-byte field before its data.
 * start() has to succeed before row() is called, since it finds where the data begin and sets up
 * the row table or ZIP stream that row() uses. Raw and PackBits rows are reached directly by
 * offset. ZIP rows come in sequence, so skipped ones are decoded and charged to the budget too.
 */
#include "analysis/psd/psd_channel_rows.h"

#include "analysis/psd/psd_packbits.h"

namespace kelvo::analysis::psd {

PsdRowDecoded PsdChannelRows::start() {
  if (data_.length < 2) return PsdRowDecoded::truncated;
  const auto field = source_.read(data_.offset, 2);
  if (field.empty()) return PsdRowDecoded::truncated;
  compression_ = uint16_t(psd_be(field));
  begin_ = data_.offset + 2;
  length_ = data_.length - 2;
  if (compression_ == kPsdCompressionRaw) {
    // The product is made in 64 bits, so large dimensions can't wrap round and pass the check.
    return uint64_t(width_) * height_ <= length_ ? PsdRowDecoded::ok : PsdRowDecoded::truncated;
  }
  if (compression_ == kPsdCompressionRle) return start_rle();
  if (compression_ == kPsdCompressionZip || compression_ == kPsdCompressionZipPredicted) {
    zip_.emplace(source_, begin_, length_, width_, 8, compression_ == kPsdCompressionZipPredicted);
    return PsdRowDecoded::ok;
  }
  return PsdRowDecoded::unsupported;
}

PsdRowDecoded PsdChannelRows::row(uint32_t y, PsdDecodeBudget& budget, std::span<const uint8_t>& out) {
  if (y >= height_) return PsdRowDecoded::damaged;
  if (compression_ == kPsdCompressionRaw) {
    if (!budget.take(width_)) return PsdRowDecoded::budget;
    out = source_.read(begin_ + uint64_t(y) * width_, width_);
    return out.empty() ? PsdRowDecoded::truncated : PsdRowDecoded::ok;
  }
  if (compression_ == kPsdCompressionRle) {
    if (!budget.take(width_)) return PsdRowDecoded::budget;
    const uint64_t count = row_start_[y + 1] - row_start_[y];
    if (count == 0 || count > uint64_t(width_) * 2 + 64) return PsdRowDecoded::damaged;
    const auto input = source_.read(row_start_[y], size_t(count));
    if (input.empty()) return PsdRowDecoded::truncated;
    if (!unpack_packbits_row(input, row_)) return PsdRowDecoded::damaged;
    out = row_;
    return PsdRowDecoded::ok;
  }
  // Asking for row 5 after row 2 decodes rows 3, 4 and 5. Asking for row 5 again skips the loop
  // and gives the held row without a charge.
  while (next_zip_row_ <= y) {
    if (!budget.take(width_)) return PsdRowDecoded::budget;
    const PsdZipRow got = zip_->next(zip_row_);
    if (got == PsdZipRow::damaged) return PsdRowDecoded::damaged;
    if (got == PsdZipRow::truncated) return PsdRowDecoded::truncated;
    ++next_zip_row_;
  }
  out = zip_row_;
  return PsdRowDecoded::ok;
}

PsdRowDecoded PsdChannelRows::start_rle() {
  const uint64_t table = uint64_t(height_) * 2;
  if (table > length_) return PsdRowDecoded::truncated;
  const auto counts = source_.read(begin_, size_t(table));
  if (counts.empty()) return PsdRowDecoded::truncated;
  // One entry more than there are rows, so that row() gets a length by subtraction for the last
  // row too. With begin_ 100, two rows and counts 10 and 20, the entries are 104, 114 and 134.
  row_start_.resize(size_t(height_) + 1);
  uint64_t at = begin_ + table;
  for (uint32_t r = 0; r < height_; ++r) {
    row_start_[r] = at;
    at += uint32_t(counts[2 * r]) << 8 | counts[2 * r + 1];
  }
  row_start_[height_] = at;
  if (at - begin_ > length_) return PsdRowDecoded::damaged;
  return PsdRowDecoded::ok;
}

}  // namespace kelvo::analysis::psd
