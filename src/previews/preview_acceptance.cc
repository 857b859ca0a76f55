/*
 * Decides whether a PNG may stand as a preview. The signature is tested first, then the decoded
 * picture's sides; a picture decoded from the file itself is accepted at that point. Others are
 * sampled on a coarse grid and judged by the brightness and colour of the points.
 */
#include "previews/preview_acceptance.h"

#include <algorithm>
#include <cstdint>

#include "history/versions/version_paths.h"
#include "previews/png_codec.h"

namespace kelvo::previews {
namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

struct Sample {
  double r, g, b;
  double luminance() const { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }
};

// Rounded down, so a test for more than a limit needs the next whole percent: 58 of 64 gives 90,
// 59 gives 92.
uint32_t percent(uint32_t count, uint32_t total) {
  if (total == 0) return 0;
  const uint64_t product = std::min<uint64_t>(uint64_t(count) * 100, 4294967295u);
  return uint32_t(product / total);
}

// Calls `visit(sample, y)` for the points of the grid with steps sx and sy.
template <class Visit>
void sample_grid(const RgbaImage& image, uint32_t sx, uint32_t sy, Visit visit) {
  for (uint32_t y = 0; y < image.height; y += sy) {
    for (uint32_t x = 0; x < image.width; x += sx) {
      const uint8_t* p = image.pixels.data() + (size_t(y) * image.width + x) * 4;
      visit(Sample{double(p[0]), double(p[1]), double(p[2])}, y);
    }
  }
}

bool mostly_dark(const RgbaImage& image) {
  // A side under 8 would give step 0, and the grid walk would never advance.
  const uint32_t sx = std::max<uint32_t>(1, image.width / 8);
  const uint32_t sy = std::max<uint32_t>(1, image.height / 8);
  uint32_t total = 0, dark = 0;
  sample_grid(image, sx, sy, [&](const Sample& s, uint32_t) {
    ++total;
    if (s.luminance() < 12.0) ++dark;
  });
  return percent(dark, total) > 91;
}

// Steps on the halves and the colour cast; the picture is at least 8 x 8.
bool looks_like_failed_render(const RgbaImage& image) {
  // Both steps are at least 1 only because the caller accepts pictures with a side under 8 before
  // this test. A side of 64 gives 8 points, one of 15 gives 15.
  const uint32_t sx = image.width / 8, sy = image.height / 8;
  const uint32_t half = image.height / 2;
  uint32_t top_count = 0, bottom_count = 0, bright = 0, magenta = 0, all_count = 0;
  double top_lum = 0, top_r = 0, top_g = 0, top_b = 0, all_r = 0, all_g = 0, all_b = 0;
  sample_grid(image, sx, sy, [&](const Sample& s, uint32_t y) {
    ++all_count;
    all_r += s.r;
    all_g += s.g;
    all_b += s.b;
    if (y < half) {
      ++top_count;
      top_lum += s.luminance();
      top_r += s.r;
      top_g += s.g;
      top_b += s.b;
    } else {
      ++bottom_count;
      if (s.luminance() > 240.0) ++bright;
      if (s.r >= 91 && s.b >= 91 && s.g < 0.45 * (s.r + s.b)) ++magenta;
    }
  });
  if (top_count > 0) {
    const double mean_lum = top_lum / top_count;
    // A bottom gone white under a mid-toned top: of 32 bottom points, 28 bright ones (87) reject
    // the picture, 27 (84) do not.
    if (mean_lum > 20 && mean_lum < 220 && percent(bright, bottom_count) > 84) return true;
  }
  bool top_magenta = false;
  if (top_count > 0) {
    const double r = top_r / top_count, g = top_g / top_count, b = top_b / top_count;
    top_magenta = r > 90 && b > 90 && g < 0.45 * (r + b);
  }
  // A top that is magenta on average excuses a magenta bottom, so an evenly magenta picture passes
  // this test.
  if (percent(magenta, bottom_count) >= 55 && !top_magenta) return true;
  if (all_count > 0) {
    const double r = all_r / all_count, g = all_g / all_count, b = all_b / all_count;
    // The added 1 keeps the ratio finite at red 0. With green and blue at 160, red 78 gives about
    // 4.05 and rejects; red 79 gives exactly 4 and passes.
    if (b > 150 && g > 150 && r < 80 && (b + g) / (r + 1) > 4) return true;
  }
  return false;
}

}  // namespace

bool is_valid_preview_png(std::string_view png, std::string_view file_name, PreviewOrigin origin) {
  if (png.size() < 8 || png.substr(0, 8) != kPngSignature) return false;
  const bool photoshop = history::is_psd_or_psb(file_name);
  const auto decoded = decode_png_rgba(png);
  // Decoding also gives nothing above the pixel cap, so an oversized PNG is accepted here without
  // its pixels being looked at.
  if (!decoded) return !(photoshop && png.size() < 1024);
  if (decoded->width == 0 || decoded->height == 0) return false;
  // A picture read from the file's own pixels is what the file holds, however small,
  // dark or oddly coloured: our decoders fail with a code, never with a blank picture.
  if (origin == PreviewOrigin::decoded_from_file) return true;
  if (photoshop && png.size() < 1024 && std::max(decoded->width, decoded->height) < 32) return false;
  if (mostly_dark(*decoded)) return false;
  if (decoded->width < 8 || decoded->height < 8) return true;
  return !looks_like_failed_render(*decoded);
}

}  // namespace kelvo::previews
