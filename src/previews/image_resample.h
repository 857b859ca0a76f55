// Resizing 8-bit RGB and RGBA pictures with a triangle (linear) or a Lanczos
// (three-lobe) filter. The filter's support widens with the reduction, so a picture
// made smaller averages every source pixel; results are rounded and clamped to 0..255.
#pragma once

#include <cstdint>

#include "previews/png_codec.h"

namespace kelvo::previews {

struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// The size a `width` x `height` picture takes when its larger side is brought down to
// `max_side` keeping its aspect ratio (each side rounded, at least 1); the size itself
// when it already fits or `max_side` is 0. Never enlarges. The scale is computed in
// single precision (max_side / larger side, each side rounded half away from zero),
// and no side of the result exceeds `max_side`.
PictureSize fit_within(uint32_t width, uint32_t height, uint32_t max_side);

// The precision a scale factor is computed in; the two can round a side differently.
enum class ScalePrecision { kSingle, kDouble };

// The size a `width` x `height` picture takes when scaled, aspect kept, to fit a
// `box_width` x `box_height` box, enlarging a small picture as well as shrinking a
// large one: s = min(box_width / width, box_height / height) in `precision`, each side
// max(round(side * s), 1) (half away from zero), saturated to 32 bits. A zero side or
// a zero box gives {0, 0}.
PictureSize scale_to_fit(uint32_t width, uint32_t height, uint32_t box_width, uint32_t box_height,
                         ScalePrecision precision);

enum class ResampleFilter {
  kTriangle,  // linear interpolation; averaging when reducing
  kLanczos3,  // sinc windowed by sinc, three lobes; sharper, may ring
  kNearest,   // each pixel the source pixel it falls in: an enlarged picture stays sharp
};

// The filter a preview is resized with: nearest when it is enlarged (a canvas smaller
// than the preview keeps its pixels sharp, never blurred), else kTriangle.
ResampleFilter preview_filter(uint32_t from_w, uint32_t from_h, uint32_t to_w, uint32_t to_h);

// `image` resampled to `width` x `height` (both at least 1; the image non-empty).
// An image already of that size comes back unchanged.
RgbImage resize_rgb(const RgbImage& image, uint32_t width, uint32_t height,
                    ResampleFilter filter = ResampleFilter::kTriangle);

// The same for RGBA pictures. The colour is weighted by alpha while filtering, so a
// transparent pixel's colour never bleeds into its opaque neighbours.
RgbaImage resize_rgba(const RgbaImage& image, uint32_t width, uint32_t height,
                      ResampleFilter filter = ResampleFilter::kTriangle);

}  // namespace kelvo::previews
