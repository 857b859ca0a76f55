// Rows of a zlib stream inside a Photoshop document: the ZIP channels of layers and of
// the merged composite, with or without prediction. The stream is inflated as the rows
// are asked for, through a bounded input buffer, so no more than one row and one piece
// of compressed input are held at a time however large the stream is.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <span>
#include <vector>

#include "analysis/psd/psd_byte_source.h"

namespace kelvo::analysis::psd {

// The compression values of Photoshop's channel data.
inline constexpr uint16_t kPsdCompressionRaw = 0;
inline constexpr uint16_t kPsdCompressionRle = 1;
inline constexpr uint16_t kPsdCompressionZip = 2;
inline constexpr uint16_t kPsdCompressionZipPredicted = 3;

enum class PsdZipRow { ok, damaged, truncated };

class PsdZipRows {
 public:
  // The stream is the `length` bytes at `offset` of `source`; every row holds
  // `row_bytes` bytes of samples of `depth` bits. With `predicted`, each row stores the
  // differences of its samples (8 and 16 bits: sample by sample; 32 bits: the row's
  // bytes regrouped by their place in a sample, high bytes first, then differenced
  // byte by byte), undone here.
  PsdZipRows(PsdByteSource& source, uint64_t offset, uint64_t length, size_t row_bytes, uint16_t depth,
             bool predicted);
  ~PsdZipRows();
  PsdZipRows(const PsdZipRows&) = delete;
  PsdZipRows& operator=(const PsdZipRows&) = delete;

  // Whether prediction can be undone at `depth` (8, 16 and 32 bits).
  static bool prediction_known(uint16_t depth) { return depth == 8 || depth == 16 || depth == 32; }

  // The next row of the stream, valid until the next call. damaged: the stream is not
  // zlib, or ends before the row is full; truncated: its bytes cannot be read.
  PsdZipRow next(std::span<const uint8_t>& out);

 private:
  void undo_prediction();

  PsdByteSource& source_;
  uint64_t offset_;
  uint64_t length_;
  uint64_t consumed_ = 0;
  uint16_t depth_;
  bool predicted_;
  bool open_ = false;
  bool ended_ = false;
  z_stream zip_{};
  std::vector<uint8_t> input_;
  std::vector<uint8_t> row_;
  std::vector<uint8_t> scratch_;
};

}  // namespace kelvo::analysis::psd
