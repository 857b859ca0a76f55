// PNG bytes to and from 8-bit pixels, in memory (libpng).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "previews/image_limits.h"

namespace kelvo::previews {

// The most pixels a PNG is decoded to (the shared decoder cap); larger ones are not
// decoded.
inline constexpr uint64_t kPngDecodeMaxPixels = kImageDecodeMaxPixels;

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes, rows top to bottom
};

struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3 bytes, rows top to bottom
};

// The picture of `png` as 8-bit RGBA, or none when it is not a PNG libpng can decode
// or has more than kPngDecodeMaxPixels pixels.
std::optional<RgbaImage> decode_png_rgba(std::string_view png);

// An 8-bit RGB PNG of `image`; "png_encode_failed" when libpng refuses it (an empty
// or inconsistent image among others).
Result<std::string> encode_png_rgb(const RgbImage& image);

}  // namespace kelvo::previews
