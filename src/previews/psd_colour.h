// The colour conversions of Photoshop composites that are not plain 8-bit samples:
// linear-light 32-bit samples made into sRGB bytes for display.
#pragma once

#include <cstdint>

namespace kelvo::previews::detail {

// The sRGB byte of a linear-light value: clamped to 0..1 (NaN is 0), then given the
// sRGB transfer curve, through a table of 65 536 steps (off by a twentieth of a byte
// at most, on the steep part near black).
uint8_t psd_linear_to_srgb8(float linear);

}  // namespace kelvo::previews::detail
