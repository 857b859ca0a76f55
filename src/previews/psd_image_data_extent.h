// Whether a Photoshop document's image-data section reaches as far as its header
// declares, for every stored channel: the channel readers read only the planes and
// rows they decode (three or four planes, sampled rows above 8 Mpx), so a file cut
// short in a plane or a row they pass over would otherwise still give a picture.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "previews/psd_composite_preview.h"
#include "analysis/psd/psd_file_window.h"

namespace kelvo::previews::detail {

// Checks that the image data beginning at `data_offset` (just after the compression
// field) lie inside the file: for raw data (`compression` 0), channels * height rows
// of ceil(width * depth / 8) bytes; for run-length data (1), the byte-count table of
// every row of every channel (2 bytes a count, 4 in a PSB), then the rows it counts.
// The table is read in pieces of bounded size, after its length is checked against
// the file. Other compressions are not checked. "psd_truncated" when the file ends
// first.
Status psd_check_image_data_extent(analysis::psd::PsdFileWindow& file, const PsdCompositeHeader& header, uint64_t compression,
                                   uint64_t data_offset);

}  // namespace kelvo::previews::detail
