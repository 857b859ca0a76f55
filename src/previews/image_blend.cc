/*
 * Blends one picture over another by clipping it to the canvas and mixing the overlapping pixels
 * one by one, and also makes single-coloured pictures. The canvas is changed in place and keeps
 * its size.
 */
#include "previews/image_blend.h"

#include <algorithm>
#include <cmath>

namespace kelvo::previews {
namespace {

uint8_t rounded_byte(float v) { return uint8_t(std::clamp(std::lround(v), 0l, 255l)); }

// `src` over `dst`, straight alpha.
void blend_pixel(uint8_t* dst, const uint8_t* src) {
  const uint8_t src_a = src[3];
  if (src_a == 255) {
    std::copy(src, src + 4, dst);
    return;
  }
  // Leaving here also keeps out_a above zero, so the division below is defined even over a fully
  // transparent pixel.
  if (src_a == 0) return;
  const float sa = src_a / 255.0f;
  const float da = dst[3] / 255.0f;
  const float out_a = sa + da * (1.0f - sa);
  // A value of 200 at alpha 128 over an opaque 100 gives about 150.2, stored as 150.
  for (int c = 0; c < 3; ++c) dst[c] = rounded_byte((src[c] * sa + dst[c] * da * (1.0f - sa)) / out_a);
  dst[3] = rounded_byte(out_a * 255.0f);
}

}  // namespace

void blend_over(RgbaImage& canvas, const RgbaImage& top, int64_t x, int64_t y) {
  // Leaving early also bounds x and y by the canvas size, so adding the top's size below cannot
  // overflow.
  if (x >= int64_t(canvas.width) || y >= int64_t(canvas.height)) return;
  const int64_t x0 = std::max<int64_t>(x, 0);
  const int64_t y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(x + int64_t(top.width), canvas.width);
  const int64_t y1 = std::min<int64_t>(y + int64_t(top.height), canvas.height);
  for (int64_t cy = y0; cy < y1; ++cy) {
    uint8_t* dst = canvas.pixels.data() + (size_t(cy) * canvas.width + size_t(x0)) * 4;
    // With x = -3, x0 is 0 and reading starts at column 3 of top.
    const uint8_t* src = top.pixels.data() + (size_t(cy - y) * top.width + size_t(x0 - x)) * 4;
    for (int64_t cx = x0; cx < x1; ++cx, dst += 4, src += 4) blend_pixel(dst, src);
  }
}

RgbaImage filled_rgba(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(size_t(width) * height * 4);
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = r;
    image.pixels[i + 1] = g;
    image.pixels[i + 2] = b;
    image.pixels[i + 3] = a;
  }
  return image;
}

}  // namespace kelvo::previews
