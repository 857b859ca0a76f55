// The colour conversions of Photoshop composites that are not plain 8-bit samples:
// linear-light 32-bit samples and CIE L*a*b* made into sRGB bytes for display.
#pragma once

#include <array>
#include <cstdint>

namespace kelvo::previews::detail {

// The sRGB byte of a linear-light value: clamped to 0..1 (NaN is 0), then given the
// sRGB transfer curve, through a table of 65 536 steps (off by a twentieth of a byte
// at most, on the steep part near black).
uint8_t psd_linear_to_srgb8(float linear);

// The sRGB bytes of a CIE L*a*b* colour with a D50 white (Photoshop's Lab): L 0..100,
// a and b -128..127, through XYZ, the Bradford adaptation to D65 and the sRGB
// primaries; colours outside sRGB are clipped per channel.
std::array<uint8_t, 3> psd_lab_to_srgb8(float l, float a, float b);

}  // namespace kelvo::previews::detail
