#include "previews/psd_colour.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvo::previews::detail {
namespace {

constexpr uint32_t kLinearSteps = 65535;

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

}  // namespace

uint8_t psd_linear_to_srgb8(float linear) {
  if (!(linear > 0.0f)) return 0;  // NaN too
  if (linear >= 1.0f) return 255;
  return srgb_table()[uint32_t(linear * kLinearSteps + 0.5f)];
}

}  // namespace kelvo::previews::detail
