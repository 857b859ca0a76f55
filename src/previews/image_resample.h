// Resizing 8-bit RGB pictures with a triangle (linear) filter whose support widens
// with the reduction, so a picture made smaller averages every source pixel.
#pragma once

#include <cstdint>

#include "previews/png_codec.h"

namespace kelvo::previews {

// The size a `width` x `height` picture takes when its larger side is brought down to
// `max_side` keeping its aspect ratio (each side rounded, at least 1); the size itself
// when it already fits or `max_side` is 0.
struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};
PictureSize fit_within(uint32_t width, uint32_t height, uint32_t max_side);

// `image` resampled to `width` x `height` (both at least 1; the image non-empty).
RgbImage resize_rgb(const RgbImage& image, uint32_t width, uint32_t height);

}  // namespace kelvo::previews
