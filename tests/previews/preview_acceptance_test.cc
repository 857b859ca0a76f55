/*
 * Checks which bytes is_valid_preview_png accepts as a preview, given the source file's name and
 * the picture's origin. Pictures painted in memory and hand-written bytes go through it in two
 * tables, one as a silent renderer's output and one with the default origin, and the same painting
 * can get a different answer in each.
 */
#include "previews/preview_acceptance.h"

#include <gtest/gtest.h>

#include <functional>

#include "previews/png_codec.h"

namespace kelvo::previews {
namespace {

// Calls paint once for each pixel, row by row, with a pointer to that pixel's three bytes. The
// encoding must succeed, as value() is taken without a check.
std::string acceptance_png(uint32_t w, uint32_t h, std::function<void(uint32_t, uint32_t, uint8_t*)> paint) {
  RgbImage image{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) paint(x, y, &image.pixels[(size_t(y) * w + x) * 3]);
  return encode_png_rgb(image).value();
}

void grey(uint32_t, uint32_t, uint8_t* p) { p[0] = p[1] = p[2] = 128; }

TEST(PreviewAcceptanceTest, ASilentRenderersFailureMarksAreRefused) {
  const std::string small = acceptance_png(30, 20, grey);
  // Keeps the rows built on the 30 x 20 picture cases of a file small in bytes as well as in
  // pixels.
  ASSERT_LT(small.size(), 1024u);
  // The dark rows compare the running index y * 10 + x: below 9 leaves nine grey pixels and 91
  // black ones, below 8 leaves eight and 92. The half-white painting is refused at width 100 yet
  // accepted at width 7.
  const struct {
    const char* name;
    std::string png;
    const char* file;
    bool accepted;  // from a silent renderer; every decoded picture that decodes is accepted
  } cases[] = {
      {"not png", "GIF89a..........", "a.png", false},
      {"signature and garbage", std::string("\x89PNG\r\n\x1a\n", 8) + "garbage", "a.png", true},
      {"signature and garbage under psd", std::string("\x89PNG\r\n\x1a\n", 8) + "garbage", "a.psd", false},
      {"tiny placeholder under psd", small, "a.PSD", false},
      {"tiny picture under png", small, "a.png", true},
      {"32 x 32 under psd", acceptance_png(32, 32, grey), "a.psd", true},
      {"all black", acceptance_png(100, 100, [](uint32_t, uint32_t, uint8_t* p) { p[0] = p[1] = p[2] = 0; }),
       "a.png", false},
      // 10 x 10: every pixel is a sample; 91 % dark is still accepted, 92 % is not.
      {"91 % dark",
       acceptance_png(10, 10, [](uint32_t x, uint32_t y, uint8_t* p) { p[0] = p[1] = p[2] = y * 10 + x < 9 ? 128 : 0; }),
       "a.png", true},
      {"92 % dark",
       acceptance_png(10, 10, [](uint32_t x, uint32_t y, uint8_t* p) { p[0] = p[1] = p[2] = y * 10 + x < 8 ? 128 : 0; }),
       "a.png", false},
      {"white bottom under grey top",
       acceptance_png(100, 100, [](uint32_t, uint32_t y, uint8_t* p) { p[0] = p[1] = p[2] = y < 50 ? 128 : 255; }),
       "a.png", false},
      {"magenta bottom",
       acceptance_png(100, 100,
                      [](uint32_t, uint32_t y, uint8_t* p) {
                        p[0] = y < 50 ? 128 : 200;
                        p[1] = y < 50 ? 128 : 20;
                        p[2] = y < 50 ? 128 : 200;
                      }),
       "a.png", false},
      {"cyan", acceptance_png(100, 100, [](uint32_t, uint32_t, uint8_t* p) { p[0] = 10, p[1] = 200, p[2] = 200; }),
       "a.png", false},
      {"narrow 7 x 100 white bottom",
       acceptance_png(7, 100, [](uint32_t, uint32_t y, uint8_t* p) { p[0] = p[1] = p[2] = y < 50 ? 128 : 255; }),
       "a.png", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_preview_png(c.png, c.file, PreviewOrigin::silent_renderer), c.accepted) << c.name;
  }
}

// The black, half-white, cyan and 30 x 20 PSD pictures refused above pass here. A PNG signature
// followed by garbage gets the same answers in both tables: accepted under a .png name, refused
// under a .psd one.
TEST(PreviewAcceptanceTest, DecodedPicturesAreTakenAsTheyAreAndOnlyBrokenBytesAreRefused) {
  const std::string small = acceptance_png(30, 20, grey);
  const std::string garbage = std::string("\x89PNG\r\n\x1a\n", 8) + "garbage";
  const struct {
    const char* name;
    std::string png;
    const char* file;
    bool accepted;
  } cases[] = {
      {"not png", "GIF89a..........", "a.png", false},
      {"signature and garbage", garbage, "a.png", true},
      {"signature and garbage under psd", garbage, "a.psd", false},
      {"small canvas under psd", small, "a.PSD", true},
      {"all black", acceptance_png(100, 100, [](uint32_t, uint32_t, uint8_t* p) { p[0] = p[1] = p[2] = 0; }),
       "a.psd", true},
      {"white bottom under grey top",
       acceptance_png(100, 100, [](uint32_t, uint32_t y, uint8_t* p) { p[0] = p[1] = p[2] = y < 50 ? 128 : 255; }),
       "a.png", true},
      {"cyan", acceptance_png(100, 100, [](uint32_t, uint32_t, uint8_t* p) { p[0] = 10, p[1] = 200, p[2] = 200; }),
       "a.psd", true},
  };
  // No origin is passed, so these rows also pin the parameter's default.
  for (const auto& c : cases) EXPECT_EQ(is_valid_preview_png(c.png, c.file), c.accepted) << c.name;
}

}  // namespace
}  // namespace kelvo::previews
