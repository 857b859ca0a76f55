// 8-bit RGBA pictures encoded in memory as JPEG (libturbojpeg), lossless WebP
// (libwebp) and TIFF (libtiff); PNG is png_codec.h, BMP bmp_encoder.h. Failures are the code "image_encode_failed", never a library's text.
#pragma once

#include <string>

#include "base/result.h"
#include "previews/png_codec.h"

namespace kelvo::previews {

// A baseline JPEG of `image` at `quality` (1 to 100), 4:2:0; the alpha channel is
// dropped and the colour channels are written as they are.
Result<std::string> encode_jpeg_dropping_alpha(const RgbaImage& image, int quality);

// A lossless WebP of `image`, alpha kept.
Result<std::string> encode_webp_lossless(const RgbaImage& image);

// An uncompressed TIFF of `image`: RGB with one unassociated alpha sample, 8 bits each.
Result<std::string> encode_tiff_rgba(const RgbaImage& image);

}  // namespace kelvo::previews
