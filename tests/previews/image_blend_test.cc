/*
 * Checks blend_over on canvases small enough to verify every pixel. One test draws a single pixel
 * over another to pin down the colour and alpha arithmetic; the other moves an opaque square
 * around and beyond a transparent canvas to pin down the clipping.
 */
#include "previews/image_blend.h"

#include <gtest/gtest.h>

#include <array>

namespace kelvo::previews {
namespace {

std::array<uint8_t, 4> blend_test_pixel(const RgbaImage& image, uint32_t x, uint32_t y) {
  const uint8_t* p = &image.pixels[(size_t(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(ImageBlendTest, EachPixelIsDrawnOverTheOneBelowByItsAlpha) {
  struct Case {
    std::array<uint8_t, 4> below, top, expected;
  };
  // Colours are not premultiplied. For half over half, alpha is 0.502 + 0.502 * 0.498 = 0.752, or
  // 192; red is 255 * 0.502 / 0.752 = 170, and blue gets the remaining 85.
  const Case cases[] = {
      {{10, 20, 30, 255}, {200, 100, 50, 255}, {200, 100, 50, 255}},  // opaque covers
      {{10, 20, 30, 255}, {200, 100, 50, 0}, {10, 20, 30, 255}},      // transparent leaves
      {{0, 0, 0, 255}, {255, 255, 255, 128}, {128, 128, 128, 255}},   // half over opaque
      {{0, 0, 0, 0}, {255, 40, 0, 128}, {255, 40, 0, 128}},           // over nothing: its own colour
      {{0, 0, 255, 128}, {255, 0, 0, 128}, {170, 0, 85, 192}},        // half over half
  };
  for (const Case& c : cases) {
    RgbaImage canvas = filled_rgba(1, 1, c.below[0], c.below[1], c.below[2], c.below[3]);
    blend_over(canvas, filled_rgba(1, 1, c.top[0], c.top[1], c.top[2], c.top[3]), 0, 0);
    const auto got = blend_test_pixel(canvas, 0, 0);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], c.expected[k], 1) << "channel " << k << " of case " << &c - cases;
  }
}

TEST(ImageBlendTest, PartsOutsideTheCanvasAreLeftOut) {
  struct Case {
    int64_t x, y;
    int covered;  // pixels of the 4 x 4 canvas the 3 x 3 picture covers
  };
  // At {2, -2} only columns 2 and 3 of row 0 are hit, hence 2. The extremes are halved so that
  // adding the picture's size cannot overflow int64_t.
  const Case cases[] = {{0, 0, 9}, {-1, -1, 4}, {3, 3, 1}, {2, -2, 2}, {4, 0, 0}, {-3, 0, 0}, {INT64_MIN / 2, 0, 0},
                        {INT64_MAX / 2, 1, 0}};
  for (const Case& c : cases) {
    RgbaImage canvas = filled_rgba(4, 4, 0, 0, 0, 0);
    blend_over(canvas, filled_rgba(3, 3, 9, 9, 9, 255), c.x, c.y);
    int covered = 0;
    for (uint32_t y = 0; y < 4; ++y) {
      for (uint32_t x = 0; x < 4; ++x) {
        const bool inside = int64_t(x) >= c.x && int64_t(x) < c.x + 3 && int64_t(y) >= c.y && int64_t(y) < c.y + 3;
        EXPECT_EQ(blend_test_pixel(canvas, x, y)[3], inside ? 255 : 0) << x << "," << y;
        covered += blend_test_pixel(canvas, x, y)[3] == 255;
      }
    }
    EXPECT_EQ(covered, c.covered) << "at " << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace kelvo::previews
