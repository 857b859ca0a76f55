// Raster pictures decoded in memory: PNG (libpng), JPEG (libturbojpeg, scaled in the
// DCT when only a smaller picture is wanted), BMP (our own reader), TIFF (libtiff)
// and WebP (libwebp), the format told by the bytes themselves. Every decoder stays
// under one pixel cap, so hostile bytes never make a huge allocation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "previews/png_codec.h"

namespace kelvo::previews {

enum class ImageFormat { png, jpeg, bmp, tiff, webp };

// The format the first bytes of `bytes` announce (PNG signature, FF D8 FF, "BM",
// "II*\0" or "MM\0*", "RIFF....WEBP"), or none.
std::optional<ImageFormat> sniff_image_format(std::string_view bytes);

struct DecodedImage {
  RgbaImage image;          // what was decoded: the picture, or a JPEG scaled in the DCT
  uint32_t source_width = 0;   // the picture's own size, as its header states it
  uint32_t source_height = 0;
};

// The picture in `bytes`, as 8-bit RGBA. `wanted_side` (0: the full picture) lets a
// JPEG decode at the smallest DCT scale whose larger side is still at least
// `wanted_side`; a JPEG whose full size passes the pixel cap is decoded at the first
// scale under it. Other formats decode in full. Errors: "image_unknown_format",
// "image_too_large" (over the pixel cap even at the smallest scale),
// "image_decode_failed" (damaged, truncated, a JPEG that ends before its last row
// included, or of a kind the decoder refuses).
Result<DecodedImage> decode_image(std::string_view bytes, uint32_t wanted_side = 0);

}  // namespace kelvo::previews
