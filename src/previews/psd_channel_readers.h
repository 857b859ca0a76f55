// The readers of a Photoshop composite's channel planes: raw planes, PackBits rows and
// a zlib stream (with or without prediction), at 1, 8, 16 or 32 bits a sample. They decode every pixel of an image
// of at most kPsdFullDecodeMaxPixels, and sample larger ones (nearest neighbour)
// straight to the preview size.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "previews/psd_composite_preview.h"
#include "analysis/psd/psd_file_window.h"

namespace kelvo::previews::detail {

// The fewest channels a document of colour mode `mode` stores (1, 3 or 4); 0 for a
// mode not read.
uint16_t psd_mode_channel_count(uint16_t mode);

// How many channels are decoded of a document: the mode's, and for multichannel its
// first three when it has as many, else its first.
uint16_t psd_decoded_channel_count(const PsdCompositeHeader& header);

// Whether the reader decodes `mode` at `depth` bits per sample: bitmap at 1, indexed
// at 8, the other modes it knows at 8 and 16, grey and RGB at 32 too (linear-light
// floats, shown in sRGB).
bool psd_depth_readable(uint16_t mode, uint16_t depth);

// The size planes are decoded to: the image's own size up to
// kPsdFullDecodeMaxPixels; above it, `max_px` on the longer side and the shorter side
// floor(max_px * shorter / longer), at least 1.
struct PsdDecodeSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool sampled = false;
};
PsdDecodeSize psd_decode_size(const PsdCompositeHeader& header, uint32_t max_px);

// The planes of the raw composite whose data begin at `data_offset`.
// "psd_truncated" when the file ends early; "psd_unsupported" for an unknown mode or a
// depth it is not read at;
// "psd_too_large" when the sampled size would pass kPsdFullDecodeMaxPixels.
Result<PsdChannelPlanes> psd_decode_raw_channels(analysis::psd::PsdFileWindow& file, const PsdCompositeHeader& header,
                                                 uint64_t data_offset, uint32_t max_px);

// The planes of the run-length composite whose byte-count table begins at
// `data_offset`. Adds "psd_bad_rle" for a row that does not decode to exactly one
// row of samples.
Result<PsdChannelPlanes> psd_decode_rle_channels(analysis::psd::PsdFileWindow& file, const PsdCompositeHeader& header,
                                                 uint64_t data_offset, uint32_t max_px);

// The planes of the ZIP composite whose zlib stream begins at `data_offset`: one
// stream over every row of every channel in turn, each row's samples stored as their
// differences when `predicted` (8, 16 and 32 bits; "psd_unsupported" for a predicted
// bitmap). The stream is inflated row by row and only the decoded channels' rows are
// kept, sampled ones above kPsdFullDecodeMaxPixels. Adds "psd_bad_zip" for a stream
// that is not zlib or ends before the decoded channels do.
Result<PsdChannelPlanes> psd_decode_zip_channels(analysis::psd::PsdFileWindow& file, const PsdCompositeHeader& header,
                                                 uint64_t data_offset, uint32_t max_px, bool predicted);

}  // namespace kelvo::previews::detail
