#include "previews/psd_channel_readers.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "previews/psd_colour.h"
#include "analysis/psd/psd_packbits.h"
#include "analysis/psd/psd_zip_rows.h"

namespace kelvo::previews::detail {
namespace {

// A run-length row is read up to this many bytes: twice the row (a coder writing one-
// byte literals) plus headroom. A row that is not complete by then is damaged.
uint64_t rle_row_read_cap(uint64_t rowbytes) { return rowbytes * 2 + 64; }

// A bitmap's rows are padded to whole bytes.
uint64_t row_bytes(const PsdCompositeHeader& header) {
  if (header.depth == 1) return (uint64_t(header.width) + 7) / 8;
  return uint64_t(header.width) * (header.depth / 8);
}

// The 8-bit value shown for the sample of column `x` in a stored row at `kDepth`: a
// bitmap's bit (set: black), the byte itself, a 16-bit sample's high byte, a 32-bit
// linear-light float in sRGB.
template <int kDepth>
uint8_t sample_at(const uint8_t* row, uint64_t x) {
  if constexpr (kDepth == 1) {
    return (row[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
  } else if constexpr (kDepth == 8) {
    return row[x];
  } else if constexpr (kDepth == 16) {
    return row[x * 2];
  } else {
    const uint8_t* p = row + x * 4;
    const uint32_t bits = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    return psd_linear_to_srgb8(std::bit_cast<float>(bits));
  }
}

template <int kDepth>
void put_samples(const uint8_t* row, const PsdCompositeHeader& header, const PsdDecodeSize& size, uint8_t* out) {
  if (!size.sampled) {
    if constexpr (kDepth == 8) {
      std::copy_n(row, size.width, out);
    } else {
      for (uint32_t x = 0; x < size.width; ++x) out[x] = sample_at<kDepth>(row, x);
    }
    return;
  }
  for (uint32_t x = 0; x < size.width; ++x) out[x] = sample_at<kDepth>(row, uint64_t(x) * header.width / size.width);
}

// Appends decoded row `row` (rowbytes of samples, at the header's depth) to `plane` as
// target row `y`: every column, or the sampled ones.
void put_row(const uint8_t* row, const PsdCompositeHeader& header, const PsdDecodeSize& size, uint32_t y,
             std::vector<uint8_t>& plane) {
  plane.resize(size_t(y + 1) * size.width);  // within the reserved plane: no reallocation
  uint8_t* out = plane.data() + size_t(y) * size.width;
  switch (header.depth) {
    case 1: return put_samples<1>(row, header, size, out);
    case 8: return put_samples<8>(row, header, size, out);
    case 16: return put_samples<16>(row, header, size, out);
    default: return put_samples<32>(row, header, size, out);
  }
}

uint32_t source_row(const PsdCompositeHeader& header, const PsdDecodeSize& size, uint32_t y) {
  return size.sampled ? uint32_t(uint64_t(y) * header.height / size.height) : y;
}

Result<PsdDecodeSize> checked_size(const PsdCompositeHeader& header, uint32_t max_px) {
  if (psd_mode_channel_count(header.mode) == 0) return failure("psd_unsupported");
  if (header.channels < psd_mode_channel_count(header.mode)) return failure("psd_bad_header");
  if (!psd_depth_readable(header.mode, header.depth)) return failure("psd_unsupported");
  const PsdDecodeSize size = psd_decode_size(header, max_px);
  if (uint64_t(size.width) * size.height > kPsdFullDecodeMaxPixels) return failure("psd_too_large");
  return size;
}

PsdChannelPlanes empty_planes(const PsdCompositeHeader& header, const PsdDecodeSize& size) {
  PsdChannelPlanes planes;
  planes.width = size.width;
  planes.height = size.height;
  // Reserved, not filled: rows are appended as they are decoded (one pass over the
  // memory, not two).
  planes.planes.resize(psd_decoded_channel_count(header));
  for (auto& plane : planes.planes) plane.reserve(size_t(size.width) * size.height);
  return planes;
}

}  // namespace

uint16_t psd_mode_channel_count(uint16_t mode) {
  switch (mode) {
    case kPsdModeBitmap:
    case kPsdModeGrey:
    case kPsdModeIndexed:
    case kPsdModeMultichannel:
    case kPsdModeDuotone: return 1;
    case kPsdModeRgb:
    case kPsdModeLab: return 3;
    case kPsdModeCmyk: return 4;
    default: return 0;
  }
}

uint16_t psd_decoded_channel_count(const PsdCompositeHeader& header) {
  if (header.mode == kPsdModeMultichannel) return header.channels >= 3 ? 3 : 1;
  return psd_mode_channel_count(header.mode);
}

bool psd_depth_readable(uint16_t mode, uint16_t depth) {
  if (mode == kPsdModeBitmap) return depth == 1;
  if (mode == kPsdModeIndexed) return depth == 8;
  if (depth == 8 || depth == 16) return psd_mode_channel_count(mode) != 0;
  // Photoshop keeps 32-bit (linear-light float) documents in grey and RGB only.
  return depth == 32 && (mode == kPsdModeGrey || mode == kPsdModeRgb);
}

PsdDecodeSize psd_decode_size(const PsdCompositeHeader& header, uint32_t max_px) {
  const uint64_t w = header.width;
  const uint64_t h = header.height;
  if (w * h <= kPsdFullDecodeMaxPixels) return {header.width, header.height, false};
  if (w < h) return {uint32_t(std::max<uint64_t>(max_px * w / h, 1)), max_px, true};
  return {max_px, uint32_t(std::max<uint64_t>(max_px * h / w, 1)), true};
}

Result<PsdChannelPlanes> psd_decode_raw_channels(analysis::psd::PsdFileWindow& file, const PsdCompositeHeader& header,
                                                 uint64_t data_offset, uint32_t max_px) {
  auto size = checked_size(header, max_px);
  if (!size) return std::move(size).take_failure();
  const uint64_t rowbytes = row_bytes(header);
  const uint64_t plane_bytes = rowbytes * header.height;
  const uint16_t decoded = psd_decoded_channel_count(header);
  // A full decode reads every decoded plane whole: a file too short for them fails
  // before any plane is made. Sampling reads only its rows, each checked as it is read.
  if (!size->sampled && !file.holds(data_offset, decoded * plane_bytes)) return failure("psd_truncated");
  PsdChannelPlanes planes = empty_planes(header, *size);
  for (size_t j = 0; j < planes.planes.size(); ++j) {
    const uint64_t plane_start = data_offset + j * plane_bytes;
    for (uint32_t y = 0; y < size->height; ++y) {
      const auto row = file.read(plane_start + source_row(header, *size, y) * rowbytes, size_t(rowbytes));
      if (row.empty()) return failure("psd_truncated");
      put_row(row.data(), header, *size, y, planes.planes[j]);
    }
  }
  return planes;
}

Result<PsdChannelPlanes> psd_decode_rle_channels(analysis::psd::PsdFileWindow& file, const PsdCompositeHeader& header,
                                                 uint64_t data_offset, uint32_t max_px) {
  auto size = checked_size(header, max_px);
  if (!size) return std::move(size).take_failure();
  const uint64_t entry = header.version == 2 ? 4 : 2;
  const uint64_t table_bytes = uint64_t(header.channels) * header.height * entry;
  if (!file.holds(data_offset, table_bytes)) return failure("psd_truncated");
  PsdChannelPlanes planes = empty_planes(header, *size);
  // Only the decoded channels' counts are needed: they come first.
  const uint16_t decoded = uint16_t(planes.planes.size());
  const auto table = file.read(data_offset, size_t(uint64_t(decoded) * header.height * entry));
  if (table.empty()) return failure("psd_truncated");
  // row_start[j * (height + 1) + r]: where row r of channel j begins.
  std::vector<uint64_t> row_start(size_t(decoded) * (header.height + 1));
  std::vector<uint32_t> row_count(size_t(decoded) * header.height);
  uint64_t position = data_offset + table_bytes;
  for (uint16_t j = 0; j < decoded; ++j) {
    for (uint32_t r = 0; r < header.height; ++r) {
      const uint8_t* p = table.data() + (size_t(j) * header.height + r) * entry;
      const uint32_t count = entry == 2 ? uint32_t(p[0]) << 8 | p[1]
                                        : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
      row_start[size_t(j) * (header.height + 1) + r] = position;
      row_count[size_t(j) * header.height + r] = count;
      position += count;  // at most 4 * 30000 counts of 32 bits: no overflow in 64 bits
    }
    row_start[size_t(j) * (header.height + 1) + header.height] = position;
  }
  const uint64_t rowbytes = row_bytes(header);
  std::vector<uint8_t> row(rowbytes);
  for (uint16_t j = 0; j < decoded; ++j) {
    for (uint32_t y = 0; y < size->height; ++y) {
      const uint32_t r = source_row(header, *size, y);
      const uint64_t start = row_start[size_t(j) * (header.height + 1) + r];
      const uint32_t count = row_count[size_t(j) * header.height + r];
      if (!file.holds(start, count)) return failure("psd_truncated");
      if (count == 0) return failure("psd_bad_rle");
      const auto input = file.read(start, size_t(std::min<uint64_t>(count, rle_row_read_cap(rowbytes))));
      if (input.empty()) return failure("psd_truncated");
      if (!analysis::psd::unpack_packbits_row(input, row)) return failure("psd_bad_rle");
      put_row(row.data(), header, *size, y, planes.planes[j]);
    }
  }
  return planes;
}

Result<PsdChannelPlanes> psd_decode_zip_channels(analysis::psd::PsdFileWindow& file, const PsdCompositeHeader& header,
                                                 uint64_t data_offset, uint32_t max_px, bool predicted) {
  auto size = checked_size(header, max_px);
  if (!size) return std::move(size).take_failure();
  if (predicted && !analysis::psd::PsdZipRows::prediction_known(header.depth)) return failure("psd_unsupported");
  if (data_offset >= file.size()) return failure("psd_truncated");
  const uint64_t rowbytes = row_bytes(header);
  analysis::psd::PsdZipRows rows(file, data_offset, file.size() - data_offset, size_t(rowbytes), header.depth,
                                 predicted);
  PsdChannelPlanes planes = empty_planes(header, *size);
  std::span<const uint8_t> row;
  for (size_t j = 0; j < planes.planes.size(); ++j) {
    uint64_t next = 0;  // the next source row of this channel the stream gives
    for (uint32_t y = 0; y < size->height; ++y) {
      const uint32_t wanted = source_row(header, *size, y);
      while (next <= wanted) {
        const analysis::psd::PsdZipRow got = rows.next(row);
        if (got == analysis::psd::PsdZipRow::truncated) return failure("psd_truncated");
        if (got == analysis::psd::PsdZipRow::damaged) return failure("psd_bad_zip");
        ++next;
      }
      put_row(row.data(), header, *size, y, planes.planes[j]);
    }
    // The rows of this channel that no target row takes.
    for (; next < header.height; ++next) {
      const analysis::psd::PsdZipRow got = rows.next(row);
      if (got == analysis::psd::PsdZipRow::truncated) return failure("psd_truncated");
      if (got == analysis::psd::PsdZipRow::damaged) return failure("psd_bad_zip");
    }
  }
  return planes;
}

}  // namespace kelvo::previews::detail
