#include "previews/image_resample.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvo::previews {
namespace {

// For each destination index, the first source index and the weights of the source
// pixels it averages.
struct Taps {
  std::vector<uint32_t> first;
  std::vector<std::vector<float>> weights;
};

Taps triangle_taps(uint32_t source, uint32_t target) {
  Taps taps;
  taps.first.resize(target);
  taps.weights.resize(target);
  const double scale = double(target) / double(source);
  const double support = scale < 1.0 ? 1.0 / scale : 1.0;  // in source pixels
  for (uint32_t i = 0; i < target; ++i) {
    const double center = (i + 0.5) / scale;
    const int64_t lo = std::max<int64_t>(0, int64_t(std::floor(center - support)));
    const int64_t hi = std::min<int64_t>(int64_t(source) - 1, int64_t(std::ceil(center + support)));
    std::vector<float> w;
    double total = 0;
    for (int64_t s = lo; s <= hi; ++s) {
      const double d = std::abs((s + 0.5) - center) / support;
      const double v = d < 1.0 ? 1.0 - d : 0.0;
      w.push_back(float(v));
      total += v;
    }
    if (total <= 0) {  // the centre falls between taps: take the nearest pixel
      const int64_t nearest = std::clamp<int64_t>(int64_t(center), 0, int64_t(source) - 1);
      taps.first[i] = uint32_t(nearest);
      taps.weights[i] = {1.0f};
      continue;
    }
    for (float& v : w) v = float(v / total);
    taps.first[i] = uint32_t(lo);
    taps.weights[i] = std::move(w);
  }
  return taps;
}

uint8_t to_byte(float v) { return uint8_t(std::clamp(std::lround(v), 0l, 255l)); }

}  // namespace

PictureSize fit_within(uint32_t width, uint32_t height, uint32_t max_side) {
  const uint32_t larger = std::max(width, height);
  if (max_side == 0 || larger <= max_side) return {width, height};
  const double s = double(max_side) / double(larger);
  auto side = [&](uint32_t v) { return std::max<uint32_t>(1, uint32_t(std::lround(v * s))); };
  return {std::min(side(width), max_side), std::min(side(height), max_side)};
}

RgbImage resize_rgb(const RgbImage& image, uint32_t width, uint32_t height) {
  if (image.width == width && image.height == height) return image;
  const Taps across = triangle_taps(image.width, width);
  const Taps down = triangle_taps(image.height, height);
  // Rows first: every source row narrowed to the new width.
  std::vector<float> narrowed(size_t(width) * image.height * 3);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.pixels.data() + size_t(y) * image.width * 3;
    float* out = narrowed.data() + size_t(y) * width * 3;
    for (uint32_t x = 0; x < width; ++x) {
      float r = 0, g = 0, b = 0;
      const uint8_t* p = row + size_t(across.first[x]) * 3;
      for (float w : across.weights[x]) {
        r += w * p[0];
        g += w * p[1];
        b += w * p[2];
        p += 3;
      }
      out[x * 3] = r;
      out[x * 3 + 1] = g;
      out[x * 3 + 2] = b;
    }
  }
  RgbImage result;
  result.width = width;
  result.height = height;
  result.pixels.resize(size_t(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* out = result.pixels.data() + size_t(y) * width * 3;
    for (uint32_t x = 0; x < size_t(width) * 3; ++x) {
      float v = 0;
      uint32_t s = down.first[y];
      for (float w : down.weights[y]) v += w * narrowed[size_t(s++) * width * 3 + x];
      out[x] = to_byte(v);
    }
  }
  return result;
}

}  // namespace kelvo::previews
