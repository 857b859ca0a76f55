/*
 * Sums how many bytes the image data must occupy and compares that with the file's size, reading
 * none of the picture itself. Raw data need one multiplication, while run-length data need the
 * count table walked in pieces and added up.
 */
#include "previews/psd_image_data_extent.h"

#include <algorithm>

namespace kelvo::previews::detail {
namespace {

// Row counts read at once from the byte-count table.
constexpr uint64_t kCountsPerRead = 16 * 1024;

}  // namespace

Status psd_check_image_data_extent(analysis::psd::PsdFileWindow& file, const PsdCompositeHeader& header, uint64_t compression,
                                   uint64_t data_offset) {
  // At most 65535 channels of 30000 rows: every product below fits in 64 bits.
  const uint64_t rows = uint64_t(header.channels) * header.height;
  if (compression == 0) {
    // Rows are padded to whole bytes: 10 pixels of depth 1 give (10 + 7) / 8 = 2 bytes.
    const uint64_t row_bytes = (uint64_t(header.width) * header.depth + 7) / 8;
    if (!file.holds(data_offset, rows * row_bytes)) return failure("psd_truncated");
    return {};
  }
  if (compression != 1) return {};
  const uint64_t entry = header.version == 2 ? 4 : 2;
  if (!file.holds(data_offset, rows * entry)) return failure("psd_truncated");
  uint64_t counted = 0;
  for (uint64_t done = 0; done < rows;) {
    const uint64_t n = std::min(kCountsPerRead, rows - done);
    const auto table = file.read(data_offset + done * entry, size_t(n * entry));
    // Inside the loop `n` is at least 1, so an empty span can only mean a failed read.
    if (table.empty()) return failure("psd_truncated");
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* p = table.data() + i * entry;
      counted += entry == 2 ? uint32_t(p[0]) << 8 | p[1]
                            : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    done += n;
  }
  if (!file.holds(data_offset + rows * entry, counted)) return failure("psd_truncated");
  return {};
}

}  // namespace kelvo::previews::detail
