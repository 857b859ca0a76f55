// The fixed header of a Photoshop document (PSD version 1, PSB version 2) and the walk
// over its sections: colour-mode data, image resources, layer-and-mask information and
// the image data. Each section's length is read and checked against the document
// before the next is looked at; nothing of a section's content is read here.
#pragma once

#include <cstdint>

#include "analysis/psd/psd_byte_source.h"
#include "base/result.h"

namespace kelvo::analysis::psd {

// The colour modes of the header.
inline constexpr uint16_t kPsdModeBitmap = 0;
inline constexpr uint16_t kPsdModeGrey = 1;
inline constexpr uint16_t kPsdModeIndexed = 2;
inline constexpr uint16_t kPsdModeRgb = 3;
inline constexpr uint16_t kPsdModeCmyk = 4;
inline constexpr uint16_t kPsdModeMultichannel = 7;
inline constexpr uint16_t kPsdModeDuotone = 8;
inline constexpr uint16_t kPsdModeLab = 9;

// The bytes of the fixed header: signature, version, 6 reserved, channels, height,
// width, depth, mode.
inline constexpr uint64_t kPsdHeaderBytes = 26;

struct PsdHeader {
  uint32_t height = 0;
  uint32_t width = 0;
  uint16_t version = 0;   // 1 PSD, 2 PSB
  uint16_t channels = 0;  // stored in the file: colour, alpha and extra channels together
  uint16_t depth = 0;     // bits per sample
  uint16_t mode = 0;      // one of the kPsdMode values
};

// The header at the start of `source`. Errors: "psd_not_photoshop" (no "8BPS", or a
// version other than 1 and 2), "psd_truncated" (fewer than 26 bytes after a good
// signature). The fields are not judged further.
Result<PsdHeader> read_psd_header(PsdByteSource& source);

// Where each section lies: its content's first byte and its length, after the length
// field. The layer-and-mask length field is 8 bytes in a PSB.
struct PsdSections {
  PsdHeader header;
  uint64_t colour_mode_offset = 0;
  uint64_t colour_mode_length = 0;
  uint64_t resources_offset = 0;
  uint64_t resources_length = 0;
  uint64_t layers_offset = 0;
  uint64_t layers_length = 0;
  uint64_t image_data_offset = 0;  // the compression field of the image data
};

// Walks the sections after `header` (already read from `source`). Errors:
// "psd_truncated" (a length field, or a section it states, passes the end of the
// document); "psd_bad_header" (a PSB layer-and-mask length with its top bit set).
Result<PsdSections> walk_psd_sections(PsdByteSource& source, const PsdHeader& header);

}  // namespace kelvo::analysis::psd
