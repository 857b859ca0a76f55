// The one pixel cap every picture decoder obeys, so a crafted file never makes the
// program allocate a gigabyte: the decoders read the size first and refuse (or, where
// the format allows, decode smaller) before any pixel buffer is made.
#pragma once

#include <cstdint>

namespace kelvo::previews {

// The most pixels a decoder produces (100 megapixels: 400 MB as 8-bit RGBA).
inline constexpr uint64_t kImageDecodeMaxPixels = 100'000'000;

// Whether a decoder may make a `width` x `height` picture: both sides at least 1 and
// their product at most kImageDecodeMaxPixels (no overflow for any 64-bit sides).
constexpr bool image_size_decodable(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) return false;
  return width <= kImageDecodeMaxPixels / height;
}

}  // namespace kelvo::previews
