/*
 * Tests a reader that turns the merged picture of a Photoshop document into a PNG preview. A test
 * describes a document by its header fields and a sample function, writes it to a temporary
 * folder, renders it, decodes the PNG back and compares pixels with values worked out separately.
 * Colour conversion is also tested without a file, on small planes handed straight to the
 * converter. Documents above eight million pixels take a second path that picks source pixels
 * instead of decoding everything, and several tests pin where it starts and which pixels it picks.
 * The rest damage a document or its path and expect an exact error code.
 */
#include "previews/psd_composite_preview.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>

#include "previews/png_codec.h"
#include "support/psd_test_document.h"
#include "support/temp_folder.h"

namespace kelvo::previews {
namespace {

using testing::PsdCompositeSpec;

// Shared steps of the tests: write() makes a document, then preview() or error_of() renders it.
// GoogleTest builds a new fixture for each test, so no document carries over from one test to the
// next.
class PsdCompositeTest : public ::testing::Test {
 protected:
  // Takes finished bytes, for documents that were patched or cut by hand. Both overloads use the
  // same default name, so a second write in a test replaces the first document.
  std::filesystem::path write(const std::string& bytes, const std::string& name = "doc.psd") {
    const auto path = temp_.path() / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a reader opens it. Truncation matters because a shorter document may follow a
    // longer one under the same name.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  std::filesystem::path write(const PsdCompositeSpec& spec, const std::string& name = "doc.psd") {
    const auto path = temp_.path() / name;
    testing::write_test_psd_composite(path, spec);
    return path;
  }
  // The decoded preview of `path` at `max_px`; fails the test when there is none.
  RgbaImage preview(const std::filesystem::path& path, uint32_t max_px) {
    // EXPECT is used because GoogleTest's ASSERT macros need a function returning void. After a
    // failure an empty image comes back, so a test that asserts the size first stops before it
    // indexes missing pixels.
    const auto png = render_psd_composite(path, max_px);
    EXPECT_TRUE(png.ok()) << png.error();
    if (!png.ok()) return {};
    auto image = decode_png_rgba(*png);
    EXPECT_TRUE(image);
    return image ? *image : RgbaImage{};
  }
  // Gives the error code as text, or a marker that equals no code, so a document that renders
  // unexpectedly shows up as a readable mismatch.
  std::string error_of(const std::filesystem::path& path, uint32_t max_px = 640) {
    const auto png = render_psd_composite(path, max_px);
    return png.ok() ? "(a preview)" : png.error();
  }

  testing::TempFolder temp_;
};

// The RGBA bytes at column x, row y. There is no bounds check, so x and y must lie inside the
// image. In an image 37 wide, pixel (2, 1) starts at byte (1 * 37 + 2) * 4 = 156.
std::array<uint8_t, 4> psd_composite_pixel(const RgbaImage& image, uint32_t x, uint32_t y) {
  const uint8_t* p = &image.pixels[(size_t(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Runs one gradient through combinations of version, compression, depth, mode and channel count.
// The images stay at their own size, so each pixel can be compared exactly, with no tolerance for
// scaling.
TEST_F(PsdCompositeTest, EveryLayoutOfTheCompositeDecodesToItsOwnPixels) {
  struct Case {
    uint16_t version, compression, depth, mode, channels;
  };
  // Values follow the field order above: {1, 2, 1, 0, 1} is version 1, ZIP, 1 bit, bitmap, one
  // channel. Compression 0 is raw, 1 run-length, 2 ZIP and 3 ZIP with prediction. Bitmap is never
  // paired with 3 here, because the reader refuses that pair as unsupported.
  const Case cases[] = {
      {1, 2, 8, 3, 3},  {1, 3, 8, 3, 3},  {2, 2, 16, 3, 4}, {1, 3, 16, 3, 3}, {1, 2, 1, 0, 1},  {1, 3, 8, 4, 4},
      {2, 3, 16, 1, 1}, {1, 3, 8, 7, 3},
      {1, 0, 8, 3, 3},  {1, 1, 8, 3, 3},  {2, 0, 8, 3, 3},  {2, 1, 8, 3, 3},  {1, 0, 16, 3, 3}, {1, 1, 16, 3, 3},
      {2, 1, 16, 3, 3}, {1, 0, 8, 1, 1},  {1, 1, 16, 1, 1}, {2, 1, 8, 1, 2},  {1, 1, 8, 3, 4},  {2, 0, 16, 3, 5},
      {1, 0, 8, 4, 4},  {2, 1, 16, 4, 5}, {1, 0, 1, 0, 1},  {1, 1, 1, 0, 1},  {2, 1, 1, 0, 2},  {1, 0, 8, 8, 1},
      {2, 1, 16, 8, 2}, {1, 0, 8, 7, 1},  {1, 1, 8, 7, 3},  {2, 0, 16, 7, 4},
  };
  for (const Case& c : cases) {
    // Adds the case's values to any failure message, since the assertions below only name a pixel.
    SCOPED_TRACE(::testing::Message() << "version " << c.version << " compression " << c.compression << " depth "
                                      << c.depth << " mode " << c.mode << " channels " << c.channels);
    PsdCompositeSpec spec;
    spec.width = 37;  // odd, and wider than one PackBits run
    spec.height = 23;
    spec.version = c.version;
    spec.compression = c.compression;
    spec.depth = c.depth;
    spec.mode = c.mode;
    spec.channels = c.channels;
    // The colour mode data, layer data and thumbnail resource carry content that is not part of
    // the composite. The pixels match only if the reader steps over these sections to the right
    // offset.
    spec.colour_mode_data = "skip me";
    spec.layer_data = std::string(301, '\x55');
    spec.thumbnail_resource = 1036;
    // CMYK samples that stay away from no ink, so the black plane matters.
    spec.sample = [&](uint16_t ch, uint32_t x, uint32_t y) -> uint8_t {
      // A constant black plane of 200 lets the expected colours below be worked out with a single
      // factor.
      if (c.mode == 4 && ch == 3) return 200;
      if (ch >= 3) return 0;  // an alpha or spot channel that must be ignored
      return testing::psd_test_gradient(ch, x, y);
    };
    const RgbaImage image = preview(write(spec), 640);
    ASSERT_EQ(image.width, 37u);  // smaller than max_px: its own size
    ASSERT_EQ(image.height, 23u);
    for (uint32_t y = 0; y < 23; ++y) {
      for (uint32_t x = 0; x < 37; ++x) {
        std::array<int, 3> expected{};
        const int g0 = testing::psd_test_gradient(0, x, y);
        if (c.mode == 0) {  // a set bit (a sample below 128) is black
          // A bitmap keeps one bit per pixel, so the gradient survives only as a threshold: 127
          // becomes 0 and 128 becomes 255.
          expected.fill(g0 < 128 ? 0 : 255);
        } else if (c.mode == 1 || c.mode == 8 || (c.mode == 7 && c.channels < 3)) {
          // Grey and duotone show their first plane as grey, and so does a multichannel document
          // with too few planes for a colour picture. Further planes must not change the result.
          expected = {g0, g0, g0};
        } else if (c.mode == 3 || c.mode == 7) {
          expected = {g0, testing::psd_test_gradient(1, x, y), testing::psd_test_gradient(2, x, y)};
        } else {  // stored inverted: each colour lets through its sample, times 200 / 255
          // The added 0.5 makes the integer cast round to nearest: a sample of 100 gives 100 * 200
          // / 255 + 0.5 = 78.93, so 78.
          expected = {int(g0 * 200 / 255.0 + 0.5), int(testing::psd_test_gradient(1, x, y) * 200 / 255.0 + 0.5),
                      int(testing::psd_test_gradient(2, x, y) * 200 / 255.0 + 0.5)};
        }
        const auto got = psd_composite_pixel(image, x, y);
        // Alpha is expected to be 255 even where the document has an extra channel, since such
        // channels do not make the preview transparent.
        ASSERT_EQ((std::array<int, 4>{got[0], got[1], got[2], got[3]}),
                  (std::array<int, 4>{expected[0], expected[1], expected[2], 255}))
            << "at " << x << "," << y;
      }
    }
  }
}

// The sRGB byte a linear-light value is shown as, worked out here in double precision.
int psd_expected_srgb(double linear) {
  // Clamping first sends values below black to 0 and values above white to 255. Without it, a
  // negative value would give a negative byte.
  const double v = std::clamp(linear, 0.0, 1.0);
  // The sRGB curve is a straight line up to 0.0031308 and a power curve above it. A linear 0.5
  // gives 1.055 * 0.7492 - 0.055 = 0.7354, which is byte 188.
  const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  return int(std::lround(s * 255.0));
}

// Checks that 32-bit samples are taken as linear light and go through the sRGB curve, for colour
// and grey, in all four compressions. The size is below the preview limit, so no filter blurs the
// comparison.
TEST_F(PsdCompositeTest, ThirtyTwoBitCanvasShowsItsLinearLightInSrgbAtFullSize) {
  struct Case {
    uint16_t version, compression, mode, channels;
  };
  const Case cases[] = {{1, 0, 3, 3}, {1, 1, 3, 4}, {2, 0, 3, 3}, {2, 1, 3, 3}, {1, 0, 1, 1},
                        {2, 1, 1, 2}, {1, 2, 3, 3}, {1, 3, 3, 4}, {2, 3, 1, 1}};
  // Below black, the straight segment near black, mid-tones, white and brighter than
  // white (clipped), in a pattern that differs per channel.
  auto linear = [](uint16_t ch, uint32_t x, uint32_t y) -> float {
    if (ch >= 3) return 0.25f;  // an alpha channel, never shown
    // The remainder runs from 0 to 259, so values run from -10 / 200 = -0.05 to 249 / 200 = 1.245.
    // The cast to int comes before the subtraction, because unsigned arithmetic would wrap below
    // zero.
    return float(int((x * 7 + y * 3 + ch * 50) % 260) - 10) / 200.0f;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << c.version << " compression " << c.compression << " mode "
                                      << c.mode << " channels " << c.channels);
    PsdCompositeSpec spec;
    spec.width = 100;
    spec.height = 150;
    spec.version = c.version;
    spec.compression = c.compression;
    spec.depth = 32;
    spec.mode = c.mode;
    spec.channels = c.channels;
    spec.float_sample = linear;
    const RgbaImage image = preview(write(spec), 640);
    ASSERT_EQ(image.width, 100u);
    ASSERT_EQ(image.height, 150u);
    int worst = 0;
    for (uint32_t y = 0; y < 150; ++y) {
      for (uint32_t x = 0; x < 100; ++x) {
        const auto got = psd_composite_pixel(image, x, y);
        for (uint16_t ch = 0; ch < 3; ++ch) {
          // A grey document has one plane to show, so its red, green and blue are all compared
          // with channel 0.
          const int expected = psd_expected_srgb(linear(c.mode == 1 ? 0 : ch, x, y));
          worst = std::max(worst, std::abs(got[ch] - expected));
        }
        ASSERT_EQ(got[3], 255);
      }
    }
    // One level of difference is allowed, because the expected value is computed in double
    // precision and may round the other way near a half.
    EXPECT_LE(worst, 1);
  }
  // A few values worked out by hand: 18 % grey is sRGB 118, 0.002 lies on the straight
  // segment (0.6591 of 255 rounds to 7).
  for (const auto& [value, expected] : std::array<std::pair<float, int>, 5>{
           {{0.18f, 118}, {0.002f, 7}, {1.0f, 255}, {-0.5f, 0}, {7.5f, 255}}}) {
    PsdCompositeSpec spec;
    spec.width = 2;
    spec.height = 2;
    spec.depth = 32;
    spec.mode = 1;
    spec.channels = 1;
    spec.float_sample = [&](uint16_t, uint32_t, uint32_t) { return value; };
    EXPECT_EQ(int(psd_composite_pixel(preview(write(spec), 640), 1, 1)[0]), expected) << value;
  }
}

// Feeds single pixels to the converter, so neither file reading nor scaling can hide a colour
// error.
TEST_F(PsdCompositeTest, CmykInkColoursComeOutAsTheirPrintedColours) {
  struct Case {
    std::array<uint8_t, 4> stored;  // C, M, Y, K as stored: 255 is no ink
    std::array<uint8_t, 3> rgb;
  };
  // Each colour is its stored sample times the stored black, divided by 255. In the last row, red
  // is 128 * 128 / 255 = 64.25, so 64, while green and blue are 255 * 128 / 255 = 128.
  const Case cases[] = {
      {{255, 255, 255, 255}, {255, 255, 255}},  // paper
      {{0, 255, 255, 255}, {0, 255, 255}},      // full cyan
      {{255, 0, 255, 255}, {255, 0, 255}},      // full magenta
      {{255, 255, 0, 255}, {255, 255, 0}},      // full yellow
      {{255, 255, 255, 0}, {0, 0, 0}},          // full black
      {{255, 255, 255, 128}, {128, 128, 128}},  // half black
      {{128, 255, 255, 128}, {64, 128, 128}},   // half cyan, half black
  };
  for (const Case& c : cases) {
    PsdChannelPlanes planes;
    planes.width = 1;
    planes.height = 1;
    // Each stored value becomes a plane of its own holding one byte, which is what a 1 x 1 picture
    // needs.
    for (uint8_t v : c.stored) planes.planes.push_back({v});
    const auto rgb = psd_channels_to_rgb(planes, kPsdModeCmyk);
    ASSERT_TRUE(rgb.ok()) << rgb.error();
    EXPECT_EQ((std::array<uint8_t, 3>{rgb->pixels[0], rgb->pixels[1], rgb->pixels[2]}), c.rgb)
        << int(c.stored[0]) << " " << int(c.stored[1]) << " " << int(c.stored[2]) << " " << int(c.stored[3]);
  }
}

// Index 100 must come out as (100, 155, 44), the last being 300 mod 256. The three columns of the
// table differ, so reading it as interleaved triples or swapping its planes would fail.
TEST_F(PsdCompositeTest, IndexedDocumentLooksItsSamplesUpInItsColourTable) {
  // A table whose entry i is (i, 255 - i, i * 3 mod 256), in planes of 256 bytes.
  std::string table(768, '\0');
  for (int i = 0; i < 256; ++i) {
    table[i] = char(i);
    table[256 + i] = char(255 - i);
    table[512 + i] = char(i * 3);
  }
  for (uint16_t compression : {0, 1}) {
    PsdCompositeSpec spec;
    spec.width = 29;
    spec.height = 11;
    spec.mode = 2;
    spec.channels = 2;  // an index plane and a transparency plane that is not read
    spec.compression = compression;
    spec.colour_mode_data = table;
    const RgbaImage image = preview(write(spec), 640);
    ASSERT_EQ(image.width, 29u);
    for (uint32_t y = 0; y < 11; ++y) {
      for (uint32_t x = 0; x < 29; ++x) {
        const uint8_t i = testing::psd_test_gradient(0, x, y);
        ASSERT_EQ(psd_composite_pixel(image, x, y), (std::array<uint8_t, 4>{i, uint8_t(255 - i), uint8_t(i * 3), 255}))
            << compression << " at " << x << "," << y;
      }
    }
  }
}

// Goes through the converter directly, one pixel at a time. Grey 128 has a lightness near 53.6 of
// 100, stored as 137 of 255.
TEST_F(PsdCompositeTest, LabColoursComeOutAsTheirSrgbColours) {
  struct Case {
    std::array<uint8_t, 3> stored;  // L 0..255 for 0..100, a and b 128 neutral
    std::array<int, 3> rgb;
  };
  // White, black, sRGB grey 128, the primaries and an orange in Photoshop's D50 Lab,
  // rounded to 8-bit samples; the colours those samples stand for, worked out apart.
  const Case cases[] = {
      {{255, 128, 128}, {255, 255, 255}}, {{0, 128, 128}, {0, 0, 0}},     {{137, 128, 128}, {128, 128, 128}},
      {{138, 209, 198}, {255, 0, 0}},     {{224, 49, 209}, {10, 255, 0}}, {{75, 196, 16}, {0, 1, 254}},
      {{149, 156, 183}, {200, 120, 39}},
  };
  for (const Case& c : cases) {
    PsdChannelPlanes planes;
    planes.width = 1;
    planes.height = 1;
    for (uint8_t v : c.stored) planes.planes.push_back({v});
    const auto rgb = psd_channels_to_rgb(planes, kPsdModeLab);
    ASSERT_TRUE(rgb.ok()) << rgb.error();
    for (int k = 0; k < 3; ++k) {
      // One level either way is accepted, since both the stored samples and the result are rounded
      // to 8 bits.
      EXPECT_NEAR(rgb->pixels[k], c.rgb[k], 1) << int(c.stored[0]) << " " << int(c.stored[1]) << " "
                                               << int(c.stored[2]) << " channel " << k;
    }
  }
}

// The converter checks its input itself: each plane it needs must hold width * height bytes, and
// the mode must be one it knows.
TEST_F(PsdCompositeTest, PlanesOfTheWrongSizeAreRefused) {
  PsdChannelPlanes planes;
  planes.width = 2;
  planes.height = 2;
  // A 2 x 2 picture needs 4 bytes in each plane, and the third has 3. Removing it next leaves too
  // few planes for RGB, yet enough for grey, which needs only the first.
  planes.planes = {std::vector<uint8_t>(4, 1), std::vector<uint8_t>(4, 2), std::vector<uint8_t>(3, 3)};
  EXPECT_EQ(psd_channels_to_rgb(planes, kPsdModeRgb).error(), "psd_bad_planes");
  planes.planes.pop_back();
  EXPECT_EQ(psd_channels_to_rgb(planes, kPsdModeRgb).error(), "psd_bad_planes");
  EXPECT_TRUE(psd_channels_to_rgb(planes, kPsdModeGrey).ok());
  EXPECT_EQ(psd_channels_to_rgb(planes, 5).error(), "psd_unsupported");
  // The table must hold 3 * 256 = 768 bytes, so 767 is the largest size that is still refused.
  EXPECT_EQ(psd_channels_to_rgb(planes, kPsdModeIndexed, std::vector<uint8_t>(767)).error(), "psd_bad_planes");
  EXPECT_TRUE(psd_channels_to_rgb(planes, kPsdModeIndexed, std::vector<uint8_t>(768)).ok());
}

// At 800,000 pixels this document is decoded whole and then reduced. The longer side becomes 640
// and the other follows it: 800 * 640 / 1000 = 512.
TEST_F(PsdCompositeTest, Grey16DocumentKeepsTheHighByteAndShrinksToMaxPx) {
  PsdCompositeSpec spec;
  spec.width = 1000;
  spec.height = 800;
  spec.depth = 16;
  spec.mode = 1;
  spec.channels = 1;
  spec.compression = 0;
  spec.row = [](uint16_t, uint32_t, uint8_t* row) {
    std::memset(row, 40, 500);
    std::memset(row + 500, 200, 500);
  };
  const RgbaImage image = preview(write(spec), 640);
  ASSERT_EQ(image.width, 640u);
  ASSERT_EQ(image.height, 512u);
  // Far from the edge the Lanczos filter leaves the high bytes (the low bytes are their
  // complements: keeping them would give 215 and 55).
  EXPECT_EQ(psd_composite_pixel(image, 100, 300), (std::array<uint8_t, 4>{40, 40, 40, 255}));
  EXPECT_EQ(psd_composite_pixel(image, 540, 300), (std::array<uint8_t, 4>{200, 200, 200, 255}));
}

// 4000 x 3000 is 12 million pixels, above the limit for a full decode. Both compressions must pick
// the same source pixels, although one stores separate rows and the other a single stream.
TEST_F(PsdCompositeTest, LargeRunLengthDocumentIsSampledStraightToThePreviewSize) {
  for (uint16_t compression : {1, 3}) {  // run-length rows; one ZIP stream with prediction
    SCOPED_TRACE(compression);
    PsdCompositeSpec spec;
    spec.width = 4000;
    spec.height = 3000;
    spec.compression = compression;
    spec.row = [](uint16_t channel, uint32_t y, uint8_t* row) {
      // Neighbouring columns differ by 7 and neighbouring rows by 3, modulo 256, so a blur or a
      // choice one pixel off changes the result.
      for (uint32_t x = 0; x < 4000; ++x) row[x] = uint8_t(channel == 0 ? x * 7 : channel == 1 ? y * 3 : 90);
    };
    const RgbaImage image = preview(write(spec), 640);
    ASSERT_EQ(image.width, 640u);
    ASSERT_EQ(image.height, 480u);
    // Nearest neighbour: target column x shows source column floor(x * 4000 / 640), row
    // y source row floor(y * 3000 / 480), unblurred.
    for (uint32_t x : {0u, 1u, 3u, 333u, 639u}) {
      for (uint32_t y : {0u, 1u, 250u, 479u}) {
        // Integer division gives the floor. Column 333 maps to 2081.25, so 2081, whose red is 2081
        // * 7 mod 256 = 231.
        const uint32_t sx = x * 4000 / 640;
        const uint32_t sy = y * 3000 / 480;
        EXPECT_EQ(psd_composite_pixel(image, x, y), (std::array<uint8_t, 4>{uint8_t(sx * 7), uint8_t(sy * 3), 90, 255}))
            << x << "," << y;
      }
    }
  }
}

// Pins the boundary: 4000 x 2000 is exactly 8,000,000 pixels and is still decoded whole, while one
// more column makes 8,002,000 and switches to sampling. The depth must not move it.
TEST_F(PsdCompositeTest, SamplingBeginsJustAboveEightMillionPixels) {
  struct Case {
    uint32_t width;
    uint16_t compression, depth;
    bool sampled;
  };
  const Case cases[] = {{4000, 1, 8, false},  {4000, 0, 8, false}, {4001, 1, 8, true}, {4001, 0, 16, true},
                        {4001, 1, 16, true},  {4000, 0, 32, false}, {4001, 0, 32, true}, {4001, 1, 32, true},
                        {4000, 1, 1, false},  {4001, 0, 1, true},   {4001, 1, 1, true}};
  // One-pixel stripes: a full decode and Lanczos reduction averages them to grey,
  // sampling picks whole stripes, the one of source column floor(x * width / 640).
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " wide, compression " << c.compression << ", depth " << c.depth);
    PsdCompositeSpec spec;
    spec.width = c.width;
    spec.height = 2000;
    spec.mode = c.depth == 1 ? 0 : 1;  // a bitmap: a black bit for a sample of 0
    spec.channels = 1;
    spec.compression = c.compression;
    spec.depth = c.depth;
    spec.row = [&](uint16_t, uint32_t, uint8_t* row) {
      // Only 0 and 255 occur, so they keep their meaning at every depth, including a bitmap's
      // threshold.
      for (uint32_t x = 0; x < c.width; ++x) row[x] = x % 2 ? 255 : 0;
    };
    const RgbaImage image = preview(write(spec), 640);
    ASSERT_EQ(image.width, 640u);
    // The two paths also differ in height: 640 * 2000 / 4001 is 319.92, which sampling cuts to
    // 319, while 4000 wide gives exactly 320.
    ASSERT_EQ(image.height, c.sampled ? 319u : 320u);  // sampled: floor(640 * 2000 / 4001)
    int grey = 0;
    for (uint32_t x = 0; x < 640; ++x) {
      const uint8_t v = psd_composite_pixel(image, x, 100)[0];
      if (c.sampled) {
        // Column 4 maps to 4 * 4001 / 640 = 25.006, so source column 25, which is odd and
        // therefore white.
        ASSERT_EQ(v, (uint64_t(x) * c.width / 640) % 2 ? 255 : 0) << "at " << x;
      } else {
        // An averaged pair of stripes lies near 127, while a picked stripe would be 0 or 255. The
        // wide range leaves room for the filter's ripple.
        grey += v > 60 && v < 196;
      }
    }
    if (!c.sampled) {
      EXPECT_EQ(grey, 640);
    }
  }
}

// 30000 is the longest side the reader takes, so this is 900 million pixels. It must work through
// sampling, without holding the full picture.
TEST_F(PsdCompositeTest, LargestSquareDocumentIsSampledAndOversizedSamplingIsRefused) {
  PsdCompositeSpec spec;
  spec.width = 30000;
  spec.height = 30000;
  spec.mode = 1;
  spec.channels = 1;
  spec.compression = 1;
  spec.row = [](uint16_t, uint32_t y, uint8_t* row) {
    // Long constant stretches suit PackBits, which can store 128 equal samples in two bytes, so a
    // document this large need not fill the disk. Three different areas show that rows and columns
    // are not mixed up.
    std::memset(row, y < 15000 ? 30 : 220, 15000);
    std::memset(row + 15000, 120, 15000);
  };
  const auto path = write(spec);
  const RgbaImage image = preview(path, 640);
  ASSERT_EQ(image.width, 640u);
  ASSERT_EQ(image.height, 640u);
  EXPECT_EQ(psd_composite_pixel(image, 10, 10)[0], 30);
  EXPECT_EQ(psd_composite_pixel(image, 10, 630)[0], 220);
  EXPECT_EQ(psd_composite_pixel(image, 630, 630)[0], 120);
  // Sampling to 5000 x 5000 would hold more than a full decode may: refused.
  EXPECT_EQ(error_of(path, 5000), "psd_too_large");
}

// Each case breaks one thing in a small document that is otherwise well formed, so the code
// returned can be put down to that fault.
TEST_F(PsdCompositeTest, DocumentsTheReaderCannotShowGiveTheirCode) {
  // Works on a copy, so the base documents stay intact for later cases. The caller must keep
  // offset plus the number of values within the string.
  auto patched = [](std::string bytes, size_t offset, std::initializer_list<uint8_t> values) {
    for (uint8_t v : values) bytes[offset++] = char(v);
    return bytes;
  };
  PsdCompositeSpec rgb;
  rgb.width = 20;
  rgb.height = 10;
  const std::string good = testing::make_test_psd_composite(rgb);
  PsdCompositeSpec rle = rgb;
  rle.compression = 1;
  const std::string good_rle = testing::make_test_psd_composite(rle);
  // The 2 skips the compression code. After it come the row byte counts, two bytes each in a
  // version 1 document, with row 0 of the first channel in front.
  const size_t rle_table = testing::psd_test_compression_offset(rle) + 2;
  PsdCompositeSpec zip = rgb;
  zip.compression = 2;
  const std::string good_zip = testing::make_test_psd_composite(zip);
  const size_t zip_data = testing::psd_test_compression_offset(zip) + 2;
  // Starts from the plain RGB document each time, so a case names only the fields it changes.
  auto with = [&](auto change) {
    PsdCompositeSpec spec = rgb;
    change(spec);
    return testing::make_test_psd_composite(spec);
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* code;
  };
  // The size cases fix the limit on a side rather than the area: 40000 x 10 is only 400,000
  // pixels, yet it is refused. 0x7531 is 30001, one above the limit, and it is reported ahead of
  // the missing rows. Data that ends early is psd_truncated when raw or run-length, but
  // psd_bad_zip inside a ZIP stream.
  const Case cases[] = {
      {"another signature", patched(good, 0, {'8', 'B', 'P', 'X'}), "psd_not_photoshop"},
      {"version 3", patched(good, 4, {0, 3}), "psd_not_photoshop"},
      {"a few bytes", "8BP", "psd_not_photoshop"},
      {"a cut header", good.substr(0, 20), "psd_truncated"},
      {"a PSB 40000 wide", with([](auto& s) { s.version = 2, s.width = 40000, s.compression = 2; }), "psd_too_large"},
      {"a PSD 30001 high", patched(good, 14, {0, 0, 0x75, 0x31}), "psd_too_large"},
      {"width 0", patched(good, 18, {0, 0, 0, 0}), "psd_bad_header"},
      {"no channels", with([](auto& s) { s.channels = 0; }), "psd_bad_header"},
      {"RGB with two channels", with([](auto& s) { s.channels = 2; }), "psd_bad_header"},
      {"CMYK with three channels", with([](auto& s) { s.mode = 4, s.channels = 3; }), "psd_bad_header"},
      {"32-bit CMYK", with([](auto& s) { s.depth = 32, s.mode = 4, s.channels = 4; }), "psd_unsupported"},
      {"24-bit samples", with([](auto& s) { s.depth = 24; }), "psd_unsupported"},
      {"bitmap at 8 bits", with([](auto& s) { s.mode = 0, s.channels = 1; }), "psd_unsupported"},
      {"grey at 1 bit", with([](auto& s) { s.mode = 1, s.depth = 1, s.channels = 1; }), "psd_unsupported"},
      {"indexed at 16 bits",
       with([](auto& s) { s.mode = 2, s.depth = 16, s.channels = 1, s.colour_mode_data = std::string(768, 'x'); }),
       "psd_unsupported"},
      {"indexed without its colour table", with([](auto& s) { s.mode = 2, s.channels = 1; }), "psd_bad_header"},
      {"indexed with a short colour table",
       with([](auto& s) { s.mode = 2, s.channels = 1, s.colour_mode_data = std::string(767, 'x'); }),
       "psd_bad_header"},
      {"32-bit Lab", with([](auto& s) { s.mode = 9, s.depth = 32; }), "psd_unsupported"},
      {"Lab with two channels", with([](auto& s) { s.mode = 9, s.channels = 2; }), "psd_bad_header"},
      {"mode 5", with([](auto& s) { s.mode = 5; }), "psd_unsupported"},
      {"mode 10", with([](auto& s) { s.mode = 10; }), "psd_unsupported"},
      {"compression 4", with([](auto& s) { s.compression = 4; }), "psd_unsupported"},
      {"a bitmap with prediction", with([](auto& s) { s.mode = 0, s.depth = 1, s.channels = 1, s.compression = 3; }),
       "psd_unsupported"},
      {"ZIP that is not zlib", patched(good_zip, zip_data, {0x12, 0x34}), "psd_bad_zip"},
      {"ZIP cut short", good_zip.substr(0, zip_data + (good_zip.size() - zip_data) / 2), "psd_bad_zip"},
      {"PSB layer length with its top bit",
       with([](auto& s) { s.version = 2, s.layer_length = uint64_t(1) << 63; }), "psd_bad_header"},
      {"layer length past the end", with([](auto& s) { s.layer_length = 1u << 30; }), "psd_truncated"},
      {"raw data cut short", good.substr(0, good.size() - 1), "psd_truncated"},
      {"row counts cut short", good_rle.substr(0, rle_table + 7), "psd_truncated"},
      {"rows cut short", good_rle.substr(0, good_rle.size() - 1), "psd_truncated"},
      // Row 0 claims one byte: a literal header with nothing after it.
      {"a row that ends early", patched(good_rle, rle_table, {0, 1}), "psd_bad_rle"},
      {"a row of no bytes", patched(good_rle, rle_table, {0, 0}), "psd_bad_rle"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(write(c.bytes)), c.code) << c.what;
  }
}

// Cut by one byte at the end of the file, whether the composite is decoded whole or
// sampled above 8 Mpx: the reader says the file ends early, it does not show it.
TEST_F(PsdCompositeTest, ACompositeCutShortByTheEndOfTheFileIsTruncated) {
  // The last byte of the file belongs to the last row of the last channel. With an alpha channel
  // that byte is never shown, and in the sampled cases row 1999 is not picked either (the last is
  // 318 * 2000 / 319, so 1993). The cut must be reported all the same.
  const struct {
    const char* what;
    uint32_t width, height;
    uint16_t compression, channels;
  } cases[] = {
      {"raw, whole", 64, 48, 0, 3},           {"run-length, whole", 64, 48, 1, 3},
      {"raw, sampled", 4001, 2000, 0, 3},     {"run-length, sampled", 4001, 2000, 1, 3},
      {"raw with alpha, whole", 64, 48, 0, 4}, {"run-length with alpha, sampled", 4001, 2000, 1, 4},
  };
  for (const auto& c : cases) {
    PsdCompositeSpec spec;
    spec.width = c.width, spec.height = c.height, spec.compression = c.compression, spec.channels = c.channels;
    spec.row = [w = c.width](uint16_t channel, uint32_t y, uint8_t* row) {
      // Neighbouring samples always differ, so a PackBits row has no repeats to shorten. The
      // largest value, 3 * 60 + 6 = 186, fits in a byte.
      for (uint32_t x = 0; x < w; ++x) row[x] = uint8_t(channel * 60 + (x + y) % 7);
    };
    const auto path = write(spec);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
    EXPECT_EQ(error_of(path), "psd_truncated") << c.what;
  }
}

TEST_F(PsdCompositeTest, PathsThatAreNotRegularFilesAndZeroMaxPxAreRefused) {
  const auto path = write(testing::make_test_psd_composite({}));
  // The path is a good document, so only the zero size can cause this error.
  EXPECT_EQ(error_of(path, 0), "invalid_input");
  EXPECT_EQ(error_of(temp_.path() / "missing.psd"), "path_not_found");
  EXPECT_EQ(error_of(temp_.path()), "not_a_regular_file");
  const auto fifo = temp_.path() / "fifo.psd";
  // Opening a FIFO for reading normally blocks until a writer appears, so the reader has to find
  // out the file type without waiting in open().
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of(fifo), "not_a_regular_file");  // and no hang waiting for a writer
  const auto link = temp_.path() / "link.psd";
  std::filesystem::create_symlink(path, link);
  // A symbolic link is judged by what it points to: a link to a regular document renders, at the
  // default width of 64.
  EXPECT_EQ(preview(link, 640).width, 64u);
}

// Builds the compressed row by hand, to reach PackBits forms that a plain writer has no reason to
// produce.
TEST_F(PsdCompositeTest, PackBitsNoOpHeadersAndLeftOverRowInputAreAccepted) {
  PsdCompositeSpec spec;
  spec.width = 4;
  spec.height = 1;
  spec.mode = 1;
  spec.channels = 1;
  spec.compression = 1;
  std::string bytes = testing::make_test_psd_composite(spec);
  const size_t table = testing::psd_test_compression_offset(spec) + 2;
  // Drops the writer's own row counts and data, keeping everything up to and including the
  // compression code, so a hand-made count and row can follow.
  bytes.resize(table);
  // One row of 4 samples: a no-op, a two-byte literal, a run of two, then bytes past
  // the end of the row that must be ignored.
  const std::string row = {char(128), char(1), char(9), char(8), char(255), char(7), char(0), char(99)};
  // The count is a big-endian 16-bit number, here 0 and 8, and it covers the surplus bytes too.
  // Header 1 copies two bytes, 9 and 8, and header 255 repeats the next byte 257 - 255 = 2 times,
  // which completes the four samples.
  bytes += std::string{char(0), char(row.size())} + row;
  const RgbaImage image = preview(write(bytes), 640);
  ASSERT_EQ(image.width, 4u);
  for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(psd_composite_pixel(image, x, 0)[0], (std::array<int, 4>{9, 8, 7, 7}[x]));
  // A run that passes the end of the row fails the row.
  bytes.resize(table);
  // Header 252 repeats its byte 257 - 252 = 5 times, so the row would hold 6 samples where 4 fit.
  // Surplus input after a full row is ignored, but a run that overshoots the row is an error.
  const std::string over = {char(0), char(9), char(252), char(7)};  // 1 literal + a run of 5
  bytes += std::string{char(0), char(over.size())} + over;
  EXPECT_EQ(error_of(write(bytes)), "psd_bad_rle");
}

}  // namespace
}  // namespace kelvo::previews
