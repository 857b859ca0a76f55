/*
 * Computes preview sizes and resizes RGB and RGBA pixels to them. Nearest resizing copies one
 * source pixel per target pixel through integer arithmetic. The other filters build a table of
 * normalised weights for each axis, blend whole rows into a float picture of the target height,
 * then blend along each row and round to bytes once, at the very end. RGBA colour is carried
 * multiplied by alpha between those two passes and divided out after the second.
 */
#include "previews/image_resample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

namespace kelvo::previews {
namespace {

// For each destination index: the first source index it reads and its weights, stored
// flat with `stride` weights per destination index (unused ones 0).
struct Taps {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<float> weights;
  // Row i of the table starts at weights[i * stride]; only its first count[i] entries are read.
  uint32_t stride = 0;
};

double triangle_kernel(double x) {
  x = std::abs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

double sinc(double x) {
  // The limit at 0, where the division below would give 0/0.
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos3_kernel(double x) {
  x = std::abs(x);
  // The window sinc(x / 3) reaches zero at x = 3, so the cut there makes no jump. Between 1 and 2
  // the product is negative, which is why filtered values can leave 0..255.
  return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

Taps make_taps(uint32_t source, uint32_t target, ResampleFilter filter) {
  const double radius = filter == ResampleFilter::kLanczos3 ? 3.0 : 1.0;
  auto kernel = filter == ResampleFilter::kLanczos3 ? lanczos3_kernel : triangle_kernel;
  const double ratio = double(source) / double(target);  // source pixels per target pixel
  // Never below 1: when enlarging, the kernel keeps its natural width, and when reducing it
  // stretches to cover the source pixels each target pixel stands for.
  const double filter_scale = std::max(ratio, 1.0);
  const double support = radius * filter_scale;
  Taps taps;
  // A window from floor(center - support) to ceil(center + support) holds at most 2 *
  // ceil(support) + 2 pixels, so the stride has room for it at any centre.
  taps.stride = uint32_t(std::ceil(support)) * 2 + 2;
  taps.first.resize(target);
  taps.count.resize(target);
  taps.weights.assign(size_t(target) * taps.stride, 0.0f);
  std::vector<double> w(taps.stride);
  for (uint32_t i = 0; i < target; ++i) {
    // Pixel centres sit at half positions in both pictures. Reducing 100 to 25 with the triangle
    // gives ratio 4 and support 4; target 0 is centred at 2.0 and reads source pixels 0 to 6.
    const double center = (i + 0.5) * ratio;
    const int64_t lo = std::max<int64_t>(0, int64_t(std::floor(center - support)));
    const int64_t hi = std::min<int64_t>(int64_t(source) - 1, int64_t(std::ceil(center + support)));
    const uint32_t n = uint32_t(std::min<int64_t>(hi - lo + 1, taps.stride));
    double total = 0;
    for (uint32_t k = 0; k < n; ++k) {
      w[k] = kernel(((lo + k) + 0.5 - center) / filter_scale);
      total += w[k];
    }
    float* out = &taps.weights[size_t(i) * taps.stride];
    if (total == 0.0) {  // the centre falls between taps: take the nearest pixel
      taps.first[i] = uint32_t(std::clamp<int64_t>(int64_t(center), 0, int64_t(source) - 1));
      taps.count[i] = 1;
      out[0] = 1.0f;
      continue;
    }
    taps.first[i] = uint32_t(lo);
    taps.count[i] = n;
    // Dividing by the total makes the weights add up to 1, so a flat colour stays flat even at an
    // edge where the window is cut off. In the 100 to 25 case target 0 has raw weights 0.625,
    // 0.875, 0.875, 0.625, 0.375, 0.125 and 0, whose total is 3.5.
    for (uint32_t k = 0; k < n; ++k) out[k] = float(w[k] / total);
  }
  return taps;
}

uint8_t to_byte(float v) {
  // Written as a negation so that NaN also gives 0. Both clamps come before the cast, since
  // Lanczos can overshoot either end of the byte range.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return uint8_t(std::lround(v));
}

// The filter loops are worth vectorising even where the default cost model at -O2
// declines (the row loops run thousands of times with a runtime trip count).
#pragma GCC push_options
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

// Resamples `C`-byte pixels; with `kAlpha` the colour channels are weighted by the
// last (alpha) channel while filtering. Columns first: each destination row blends whole
// source rows (contiguous, so the compiler vectorises it); then each of those fewer rows
// is narrowed.
template <int C, bool kAlpha>
std::vector<uint8_t> resample(const std::vector<uint8_t>& pixels, uint32_t src_w, uint32_t src_h, uint32_t dst_w,
                              uint32_t dst_h, ResampleFilter filter) {
  const Taps down = make_taps(src_h, dst_h, filter);
  const Taps across = make_taps(src_w, dst_w, filter);
  const size_t src_row = size_t(src_w) * C;
  const size_t dst_row = size_t(dst_w) * C;
  // Plain new leaves the floats unset, which is sound only because the first tap assigns every
  // element of a row; make_taps gives each target at least one tap.
  std::unique_ptr<float[]> tall(new float[src_row * dst_h]);
  for (uint32_t y = 0; y < dst_h; ++y) {
    float* __restrict acc = tall.get() + y * src_row;
    const float* w = &down.weights[size_t(y) * down.stride];
    // The first tap sets the row (no separate clearing pass over it).
    if constexpr (kAlpha) {
      const uint8_t* __restrict row = pixels.data() + size_t(down.first[y]) * src_row;
      for (size_t x = 0; x < src_row; x += 4) {
        // The weight is multiplied by alpha before it touches the colour, so a pixel with alpha 0
        // adds nothing to any channel. acc[x + 3] gathers the alpha by which the second pass
        // divides.
        const float wa = w[0] * row[x + 3];
        acc[x] = wa * row[x];
        acc[x + 1] = wa * row[x + 1];
        acc[x + 2] = wa * row[x + 2];
        acc[x + 3] = wa;
      }
    } else {
      const uint8_t* __restrict row = pixels.data() + size_t(down.first[y]) * src_row;
      for (size_t i = 0; i < src_row; ++i) acc[i] = w[0] * float(row[i]);
    }
    for (uint32_t k = 1; k < down.count[y]; ++k) {
      const uint8_t* __restrict row = pixels.data() + size_t(down.first[y] + k) * src_row;
      const float wk = w[k];
      if constexpr (kAlpha) {
        for (size_t x = 0; x < src_row; x += 4) {
          const float wa = wk * row[x + 3];
          acc[x] += wa * row[x];
          acc[x + 1] += wa * row[x + 1];
          acc[x + 2] += wa * row[x + 2];
          acc[x + 3] += wa;
        }
      } else {
        for (size_t i = 0; i < src_row; ++i) acc[i] += wk * float(row[i]);
      }
    }
  }
  std::vector<uint8_t> result(dst_row * dst_h);
  for (uint32_t y = 0; y < dst_h; ++y) {
    const float* in = tall.get() + y * src_row;
    uint8_t* out = result.data() + y * dst_row;
    for (uint32_t x = 0; x < dst_w; ++x) {
      const float* w = &across.weights[size_t(x) * across.stride];
      // The taps of one target pixel are consecutive source pixels, so p starts at the first and
      // moves on C floats per tap.
      const float* p = in + size_t(across.first[x]) * C;
      float acc[C] = {};
      for (uint32_t k = 0; k < across.count[x]; ++k, p += C) {
        for (int c = 0; c < C; ++c) acc[c] += w[k] * p[c];
      }
      if constexpr (kAlpha) {
        const float a = acc[3];
        // Undoes the alpha weighting. Opaque red and a transparent green pixel at weight 0.5 each
        // give alpha 127.5 and red 32512.5, hence red 255, green 0 and alpha 128. A sum of zero or
        // below, which negative Lanczos weights can cause, gives black instead of a bad division.
        for (int c = 0; c < 3; ++c) out[x * 4 + c] = a > 0.0f ? to_byte(acc[c] / a) : 0;
        out[x * 4 + 3] = to_byte(a);
      } else {
        for (int c = 0; c < C; ++c) out[x * C + c] = to_byte(acc[c]);
      }
    }
  }
  return result;
}

#pragma GCC pop_options

uint32_t saturated_side(double v) {
  // Also catches NaN. Both bounds are tested first because casting a double outside the 32-bit
  // range is undefined.
  if (!(v >= 1.0)) return 1;
  if (v >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return uint32_t(v);
}

}  // namespace

PictureSize fit_within(uint32_t width, uint32_t height, uint32_t max_side) {
  const uint32_t larger = std::max(width, height);
  if (max_side == 0 || larger <= max_side) return {width, height};
  const float s = float(max_side) / float(larger);
  // The product is taken in float and only then widened for rounding; doing it in double could
  // change a side by one. The final min holds max_side even if float rounding lands above it. With
  // max_side 256, 4000 x 3000 becomes 256 x 192, and 10000 x 10 becomes 256 x 1.
  auto side = [&](uint32_t v) { return std::min(saturated_side(std::round(double(float(v) * s))), max_side); };
  return {side(width), side(height)};
}

PictureSize scale_to_fit(uint32_t width, uint32_t height, uint32_t box_width, uint32_t box_height,
                         ScalePrecision precision) {
  if (width == 0 || height == 0 || box_width == 0 || box_height == 0) return {0, 0};
  if (precision == ScalePrecision::kSingle) {
    const float s = std::min(float(box_width) / float(width), float(box_height) / float(height));
    return {saturated_side(std::round(double(float(width) * s))), saturated_side(std::round(double(float(height) * s)))};
  }
  // The smaller ratio is the one at which both sides fit: 200 x 100 in a 300 x 300 box has ratios
  // 1.5 and 3, so it becomes 300 x 150.
  const double s = std::min(double(box_width) / double(width), double(box_height) / double(height));
  return {saturated_side(std::round(width * s)), saturated_side(std::round(height * s))};
}

namespace {

// Each target pixel the source pixel its centre falls in.
template <int kChannels>
std::vector<uint8_t> nearest(const std::vector<uint8_t>& pixels, uint32_t from_w, uint32_t from_h, uint32_t to_w,
                             uint32_t to_h) {
  std::vector<uint8_t> out(size_t(to_w) * to_h * kChannels);
  std::vector<uint32_t> column(to_w);
  // This is floor((x + 0.5) * from_w / to_w) without floating point. Going from 2 to 4 columns
  // gives 0, 0, 1, 1, and the result stays below from_w because 2x + 1 is less than 2 * to_w.
  for (uint32_t x = 0; x < to_w; ++x) column[x] = uint32_t((uint64_t(x) * 2 + 1) * from_w / (uint64_t(to_w) * 2));
  for (uint32_t y = 0; y < to_h; ++y) {
    const uint32_t sy = uint32_t((uint64_t(y) * 2 + 1) * from_h / (uint64_t(to_h) * 2));
    const uint8_t* row = pixels.data() + size_t(sy) * from_w * kChannels;
    uint8_t* dst = out.data() + size_t(y) * to_w * kChannels;
    for (uint32_t x = 0; x < to_w; ++x)
      for (int k = 0; k < kChannels; ++k) dst[size_t(x) * kChannels + k] = row[size_t(column[x]) * kChannels + k];
  }
  return out;
}

}  // namespace

ResampleFilter preview_filter(uint32_t from_w, uint32_t from_h, uint32_t to_w, uint32_t to_h) {
  // Nearest needs one side to grow and neither to shrink; 10 x 10 to 20 x 5, or an unchanged size,
  // gets the triangle.
  return to_w >= from_w && to_h >= from_h && (to_w > from_w || to_h > from_h) ? ResampleFilter::kNearest
                                                                               : ResampleFilter::kTriangle;
}

RgbImage resize_rgb(const RgbImage& image, uint32_t width, uint32_t height, ResampleFilter filter) {
  if (image.width == width && image.height == height) return image;
  // Must be handled before resample, whose make_taps treats anything other than Lanczos as the
  // triangle.
  if (filter == ResampleFilter::kNearest) {
    return RgbImage{width, height, nearest<3>(image.pixels, image.width, image.height, width, height)};
  }
  RgbImage result;
  result.width = width;
  result.height = height;
  result.pixels = resample<3, false>(image.pixels, image.width, image.height, width, height, filter);
  return result;
}

RgbaImage resize_rgba(const RgbaImage& image, uint32_t width, uint32_t height, ResampleFilter filter) {
  if (image.width == width && image.height == height) return image;
  if (filter == ResampleFilter::kNearest) {
    return RgbaImage{width, height, nearest<4>(image.pixels, image.width, image.height, width, height)};
  }
  RgbaImage result;
  result.width = width;
  result.height = height;
  result.pixels = resample<4, true>(image.pixels, image.width, image.height, width, height, filter);
  return result;
}

}  // namespace kelvo::previews
