// What a Photoshop document (PSD or PSB) says of itself before its layers: the small
// preview it carries in its header (the JPEG thumbnail among the image resources, made
// into a PNG) and whether its composite is the real picture. Only the header, the
// colour-mode section and the image resources are read; hostile bytes give an error,
// never a read outside `document`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::previews {

// The image resources that hold the JPEG thumbnail: the current form (RGB) and the
// one older Photoshop versions wrote (its colours stored blue first).
inline constexpr uint16_t kPsdThumbnailResource = 1036;
inline constexpr uint16_t kPsdLegacyThumbnailResource = 1033;
// The version-info resource, whose flag says whether the image data hold the real
// merged picture: a document saved without "maximise compatibility" clears it and
// stores a blank or placeholder sheet there instead.
inline constexpr uint16_t kPsdVersionInfoResource = 1057;
// The largest embedded JPEG decoded, in pixels per side and in total.
inline constexpr uint32_t kPsdThumbnailMaxSide = 4096;
inline constexpr uint64_t kPsdThumbnailMaxPixels = 4096ull * 4096;

struct PsdCanvasSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PsdCanvasSize&) const = default;
};

// The canvas size of a Photoshop header: `document` longer than 21 bytes, beginning
// "8BPS", the big-endian height at offset 14 and width at offset 18. None otherwise;
// a side may be 0.
std::optional<PsdCanvasSize> psd_header_canvas_size(std::string_view document);

// The leading bytes of the document at `path` up to the end of its image resources
// (header, colour-mode data, resources): what psd_thumbnail_png and
// psd_has_real_merged_data read. Each section's length is checked against the file's
// size and against `cap` before anything is allocated for it. Errors: the I/O code
// when it cannot be opened; "not_a_regular_file"; "psd_not_photoshop" (signature);
// "psd_truncated" (the file, or `cap`, ends inside those sections).
Result<std::string> read_psd_head(const std::filesystem::path& path, uint64_t cap);

// Whether `document`'s composite is its real merged picture, as its version-info
// resource states; none when the resources cannot be read or hold no such resource
// (older writers: the composite is then taken to be real).
std::optional<bool> psd_has_real_merged_data(std::string_view document);

// A PNG of the thumbnail embedded in `document` (more than 33 bytes of a PSD or PSB:
// "8BPS", version 1 or 2), scaled down to at most `max_side` pixels on its larger
// side (a smaller one keeps its size). Errors: "psd_not_photoshop" (no such header,
// or a section running past the bytes), "psd_no_thumbnail" (no usable JPEG thumbnail
// resource), "psd_thumbnail_too_large" (over kPsdThumbnailMaxSide or
// kPsdThumbnailMaxPixels), "psd_thumbnail_decode" (a JPEG libturbojpeg cannot
// decode), "png_encode_failed".
Result<std::string> psd_thumbnail_png(std::string_view document, uint32_t max_side);

}  // namespace kelvo::previews
