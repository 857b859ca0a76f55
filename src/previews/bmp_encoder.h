// Windows bitmaps (BMP) written in memory by our own small writer, alpha kept.
#pragma once

#include <string>

#include "base/result.h"
#include "previews/png_codec.h"

namespace kelvo::previews {

// A 32-bit BMP of `image` with a V4 header (sRGB) whose bit fields name the red,
// green, blue and alpha masks, rows bottom to top, as bmp_decoder.h reads it back.
// "image_encode_failed" for an empty or inconsistent image or one over 4 GiB.
Result<std::string> encode_bmp_rgba(const RgbaImage& image);

}  // namespace kelvo::previews
