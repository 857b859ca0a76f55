/*
 * Both conversions end in the same place: a Lab colour goes through XYZ to linear sRGB, and each
 * channel then passes through the linear-light conversion, so clipping and rounding are alike for
 * both. The transfer curve is computed once into a table that later calls share.
 */
#include "previews/psd_colour.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvo::previews::detail {
namespace {

constexpr uint32_t kLinearSteps = 65535;

// Filled on the first call; C++ makes the initialisation of a local static thread-safe, so callers
// need no lock.
const std::vector<uint8_t>& srgb_table() {
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t(kLinearSteps + 1);
    for (uint32_t i = 0; i <= kLinearSteps; ++i) {
      const double v = double(i) / kLinearSteps;
      const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
      t[i] = uint8_t(std::clamp(std::lround(s * 255.0), 0l, 255l));
    }
    return t;
  }();
  return table;
}

// The cube and the straight segment meet at 6/29, both giving about 0.00886, so there is no jump
// between them.
float lab_f_inverse(float t) {
  constexpr float kDelta = 6.0f / 29.0f;
  return t > kDelta ? t * t * t : 3.0f * kDelta * kDelta * (t - 4.0f / 29.0f);
}

}  // namespace

uint8_t psd_linear_to_srgb8(float linear) {
  if (!(linear > 0.0f)) return 0;  // NaN too
  if (linear >= 1.0f) return 255;
  // Adding 0.5 rounds to the nearest step: 0.5 gives index 32768. The two checks above keep the
  // index within the table.
  return srgb_table()[uint32_t(linear * kLinearSteps + 0.5f)];
}

std::array<uint8_t, 3> psd_lab_to_srgb8(float l, float a, float b) {
  const float fy = (l + 16.0f) / 116.0f;
  // XYZ under D50.
  const float x = 0.96422f * lab_f_inverse(fy + a / 500.0f);
  const float y = lab_f_inverse(fy);
  const float z = 0.82521f * lab_f_inverse(fy - b / 200.0f);
  // The Bradford adaptation from D50 to D65, then XYZ (D65) to linear sRGB: one matrix.
  static constexpr float m[3][3] = {
      {3.1338561f, -1.6168667f, -0.4906146f},
      {-0.9787684f, 1.9161415f, 0.0334540f},
      {0.0719453f, -0.2289914f, 1.4052427f},
  };
  std::array<uint8_t, 3> out{};
  for (int c = 0; c < 3; ++c) out[c] = psd_linear_to_srgb8(m[c][0] * x + m[c][1] * y + m[c][2] * z);
  return out;
}

}  // namespace kelvo::previews::detail
