// The rows of one channel of a Photoshop layer (8 bits a sample), decoded as they are
// asked for from its stored data (raw, PackBits, ZIP or ZIP with prediction), with a
// budget of decoded bytes shared by every channel of one reading. Nothing but one row
// (and, for ZIP, one piece of compressed input) is held.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "analysis/psd/psd_byte_source.h"
#include "analysis/psd/psd_zip_rows.h"

namespace kelvo::analysis::psd {

// Where a channel's data lie: its id (0.. colours, -1 transparency, -2 user mask, -3
// the real user mask) and its stored bytes with their 2-byte compression field.
struct PsdChannelData {
  int16_t id = 0;
  uint64_t length = 0;
  uint64_t offset = 0;  // of the compression field, once the records are read
};

// Decoded bytes a reading may still spend; spent, every further row is refused.
struct PsdDecodeBudget {
  uint64_t left = 0;
  bool spent = false;
  bool take(uint64_t bytes) {
    if (spent || bytes > left) {
      spent = true;
      return false;
    }
    left -= bytes;
    return true;
  }
};

enum class PsdRowDecoded { ok, damaged, truncated, budget, unsupported };

class PsdChannelRows {
 public:
  // The channel `data` of a rectangle of `width` x `height` samples.
  PsdChannelRows(PsdByteSource& source, const PsdChannelData& data, uint32_t width, uint32_t height)
      : source_(source), data_(data), width_(width), height_(height), row_(width) {}
  PsdChannelRows(const PsdChannelRows&) = delete;
  PsdChannelRows& operator=(const PsdChannelRows&) = delete;

  // Reads the compression field (and a PackBits row table). truncated: the data pass
  // the document; damaged: the table claims more than the data; unsupported: another
  // compression.
  PsdRowDecoded start();

  // Row `y` (rows are asked for in increasing order; a ZIP row before the last one
  // asked for is not given again), its decoded bytes taken from `budget`; `out` is
  // valid until the next call.
  PsdRowDecoded row(uint32_t y, PsdDecodeBudget& budget, std::span<const uint8_t>& out);

 private:
  PsdRowDecoded start_rle();

  PsdByteSource& source_;
  PsdChannelData data_;
  uint32_t width_;
  uint32_t height_;
  std::vector<uint8_t> row_;
  uint16_t compression_ = 0;
  uint64_t begin_ = 0;
  uint64_t length_ = 0;
  std::vector<uint64_t> row_start_;
  std::optional<PsdZipRows> zip_;
  std::span<const uint8_t> zip_row_;
  uint32_t next_zip_row_ = 0;
};

}  // namespace kelvo::analysis::psd
