// Raster pictures for tests, written by our own small writers (BMP, TIFF) and by
// libwebp and libturbojpeg, so no sample file from elsewhere is ever needed. Every
// picture is painted by one function of (x, y).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace kelvo::testing {

using PaintRgb = std::function<std::array<uint8_t, 3>(uint32_t x, uint32_t y)>;

// A gradient: red across, green down, blue 120 (neither dark nor one colour).
std::array<uint8_t, 3> image_test_gradient(uint32_t x, uint32_t y);

// An 8-bit RGB PNG (libpng).
std::string make_test_png(uint32_t width, uint32_t height, const PaintRgb& paint = image_test_gradient);
// A baseline JPEG, quality 90, 4:2:0 (libturbojpeg).
std::string make_test_jpeg_painted(uint32_t width, uint32_t height, const PaintRgb& paint = image_test_gradient);
// A BMP with a 40-byte info header: 24-bit rows bottom-up (or top-down when
// `top_down`); at 8 bits a grey palette of 256 entries holding the red value.
std::string make_test_bmp(uint32_t width, uint32_t height, uint16_t bits = 24, bool top_down = false,
                          const PaintRgb& paint = image_test_gradient);
// An uncompressed little-endian RGB TIFF of one strip.
std::string make_test_tiff(uint32_t width, uint32_t height, const PaintRgb& paint = image_test_gradient);
// A lossless WebP (libwebp).
std::string make_test_webp(uint32_t width, uint32_t height, const PaintRgb& paint = image_test_gradient);

}  // namespace kelvo::testing
