// Photoshop's CMYK samples as RGB: the one conversion both the composite preview and
// the layer colours use.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace kelvo::analysis::psd {

// Photoshop stores CMYK inverted: a sample of 255 is no ink, 0 full ink. Each colour
// is what its ink lets through times what the black ink lets through, rounded half
// away from zero.
inline std::array<uint8_t, 3> psd_cmyk_to_rgb(uint8_t c, uint8_t m, uint8_t y, uint8_t k) {
  const float light = k / 255.0f;
  std::array<uint8_t, 3> out{};
  const uint8_t inks[3] = {c, m, y};
  for (size_t i = 0; i < 3; ++i) {
    out[i] = uint8_t(std::clamp(std::round(inks[i] / 255.0f * light * 255.0f), 0.0f, 255.0f));
  }
  return out;
}

}  // namespace kelvo::analysis::psd
