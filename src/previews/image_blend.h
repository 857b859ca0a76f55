// Drawing one RGBA picture onto another with alpha blending ("source over").
#pragma once

#include <cstdint>

#include "previews/png_codec.h"

namespace kelvo::previews {

// Draws `top` onto `canvas` with its top-left corner at (`x`, `y`) of the canvas,
// blending each pixel over the one below it by `top`'s alpha (straight, not
// premultiplied; results rounded to the nearest value). The parts of `top` that fall
// outside the canvas are left out; negative offsets are allowed.
void blend_over(RgbaImage& canvas, const RgbaImage& top, int64_t x, int64_t y);

// A `width` x `height` picture with every pixel `r`, `g`, `b`, `a`.
RgbaImage filled_rgba(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b, uint8_t a);

}  // namespace kelvo::previews
