// The pixel work of a raster region merge: rectangles drawn in canvas fractions are
// cut to the canvas, mapped into each image's pixel grid, and the source version's
// pixels inside them replace the target version's; the result is encoded in the
// format the file's extension names. Pure: no files, history or locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/psd/merge_hint_records.h"
#include "base/result.h"
#include "previews/png_codec.h"

namespace kelvo::semantic_merge {

// One rectangle as the interface sends it (x, y, width, height as fractions of the
// canvas), read like AdapterLayerBounds in object or array form.
using MergeRegionRect = analysis::psd::AdapterLayerBounds;

// At most this many rectangles of a request are looked at.
inline constexpr size_t kRegionRectsMax = 32;
// Fields of two rectangles all closer than this make the second a duplicate.
inline constexpr float kRegionDuplicateTolerance = 0.001f;

// The message of a file whose extension names no format the merge writes.
inline constexpr std::string_view kRasterMergeUnsupportedMessage =
    "이미지 영역 병합은 PNG/JPG/JPEG/WEBP/BMP/TIFF 파일에서만 지원합니다.";

// A rectangle in one image's pixel grid: at least one pixel each way, inside the image.
struct RegionPixelRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const RegionPixelRect&) const = default;
};

// The rectangle cut to the canvas (single-precision arithmetic: the right edge is the
// unclamped x plus width, clamped to [x0, 1]); "invalid_input" when it keeps no more
// than 2^-23 either way (NaN included).
Result<MergeRegionRect> normalize_region_rect(const MergeRegionRect& rect);

// The first 32 rectangles normalised in order, duplicates (every field within 0.001 of
// a kept one) skipped; "invalid_input" when one is refused or none is left.
Result<std::vector<MergeRegionRect>> normalize_region_rects(const std::vector<MergeRegionRect>& rects);

// The rectangle in a `width` x `height` image: left and top edges rounded down, right
// and bottom up, then at least one pixel and inside the image. "invalid_input" for an
// empty image or a rectangle normalize_region_rect refuses.
Result<RegionPixelRect> region_pixel_rect(const MergeRegionRect& rect, uint32_t width, uint32_t height);

// The formats the merge writes, chosen by the file name's extension.
enum class RasterMergeFormat { png, jpeg, webp, bmp, tiff };

// png, jpg/jpeg, webp, bmp, tif/tiff (ASCII case ignored) of the last path
// component's extension; none for any other, none, or one that is not UTF-8.
std::optional<RasterMergeFormat> raster_merge_format(std::string_view file_name);

// Copies each rectangle of `source` into `target` in list order (a later one
// overwriting an earlier), resized with Lanczos (window 3) when the two pixel
// rectangles differ in size, all four channels replaced. "invalid_input" when a
// rectangle maps into neither image.
Status compose_region_merge(const previews::RgbaImage& source, previews::RgbaImage& target,
                                  const std::vector<MergeRegionRect>& rects);

// The merged file: both byte strings decoded (format told by the content, under the
// image layer's pixel cap; its codes "image_unknown_format", "image_too_large",
// "image_decode_failed"), composed, and encoded as `file_name`'s extension says (JPEG
// at quality 75 without alpha, lossless WebP, PNG, BMP and TIFF with alpha; failures
// "image_encode_failed"). An extension it does not write gives
// kRasterMergeUnsupportedMessage, after the composing.
Result<std::string> load_merge_image(std::string_view source_bytes, std::string_view target_bytes,
                                     std::string_view file_name, const std::vector<MergeRegionRect>& rects);

}  // namespace kelvo::semantic_merge
