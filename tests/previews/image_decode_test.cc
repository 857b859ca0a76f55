/*
 * Checks decode_image on generated pictures: that the format is recognised from the bytes, that
 * pixels land in the right place, that large JPEGs are reduced while decoding, and that bad input
 * gives an error code. The damage tests start from valid files and overwrite, cut or flip their
 * bytes, so that the decoders get past the signature before meeting the fault.
 */
#include "previews/image_decode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "previews/bmp_decoder.h"
#include "previews/image_limits.h"
#include "support/image_test_files.h"

namespace kelvo::previews {
namespace {

// Overwrites four bytes in place, lowest first, leaving the length alone; at + 3 must lie inside
// the string.
void put_le32_at(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = char((v >> (8 * i)) & 0xff);
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  ImageFormat format;
  int tolerance;  // lossy formats
};

std::vector<DecodeCase> every_format(uint32_t w, uint32_t h) {
  return {
      {"png", testing::make_test_png(w, h), ImageFormat::png, 0},
      {"jpeg", testing::make_test_jpeg_painted(w, h), ImageFormat::jpeg, 24},
      {"bmp 24 bottom-up", testing::make_test_bmp(w, h), ImageFormat::bmp, 0},
      {"bmp 24 top-down", testing::make_test_bmp(w, h, 24, true), ImageFormat::bmp, 0},
      {"tiff", testing::make_test_tiff(w, h), ImageFormat::tiff, 0},
      {"webp", testing::make_test_webp(w, h), ImageFormat::webp, 0},
  };
}

TEST(ImageDecodeTest, EveryFormatIsToldByItsBytesAndDecodesItsPixelsInPlace) {
  // At 24 bits a BMP row of 37 pixels takes 111 bytes and is padded to 112, so ignoring the
  // padding would shift later rows.
  const uint32_t w = 37, h = 23;  // odd sizes: row padding and strides show
  for (const auto& c : every_format(w, h)) {
    EXPECT_EQ(sniff_image_format(c.bytes), c.format) << c.name;
    auto decoded = decode_image(c.bytes);
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error();
    ASSERT_EQ(decoded->image.width, w) << c.name;
    ASSERT_EQ(decoded->image.height, h) << c.name;
    EXPECT_EQ(decoded->source_width, w) << c.name;
    // The four corners and an inner point: a picture flipped or mirrored by the decoder would
    // differ at the corners.
    for (const auto [x, y] : {std::pair{0u, 0u}, {36u, 0u}, {0u, 22u}, {20u, 11u}, {36u, 22u}}) {
      const auto want = testing::image_test_gradient(x, y);
      const uint8_t* p = decoded->image.pixels.data() + (size_t(y) * w + x) * 4;
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], want[k], c.tolerance) << c.name << " at " << x << "," << y;
      EXPECT_EQ(p[3], 255) << c.name;
    }
  }
}

TEST(ImageDecodeTest, EightBitBmpReadsItsPalette) {
  const auto bmp = testing::make_test_bmp(9, 3, 8, false, [](uint32_t x, uint32_t) {
    return std::array<uint8_t, 3>{uint8_t(x * 20), 0, 0};
  });
  auto decoded = decode_image(bmp);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  // Row 1, column 7 was painted 7 * 20 = 140 in red only. Green reads 140 as well because the
  // stored byte is an index into a grey palette.
  EXPECT_EQ(decoded->image.pixels[(1 * 9 + 7) * 4], 140);
  EXPECT_EQ(decoded->image.pixels[(1 * 9 + 7) * 4 + 1], 140);  // grey palette
}

TEST(ImageDecodeTest, LargeJpegDecodesInTheDctAtTheSmallestScaleStillAsLargeAsWanted) {
  const std::string jpeg = testing::make_test_jpeg_painted(3000, 2000);
  // Reduction goes in eighths of 3000: for 640, 1/8 gives 375, too small, so 2/8 gives 750; for
  // 1000, 3/8 gives 1125. Zero asks for full size, and a wish above the source does not enlarge
  // it.
  const struct {
    uint32_t wanted;
    uint32_t width;
  } cases[] = {{640, 750}, {1000, 1125}, {0, 3000}, {5000, 3000}};
  for (const auto& c : cases) {
    auto decoded = decode_image(jpeg, c.wanted);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->image.width, c.width) << c.wanted;
    EXPECT_EQ(decoded->source_width, 3000u);
    EXPECT_EQ(decoded->source_height, 2000u);
  }
}

TEST(ImageDecodeTest, OversizedUnknownAndCutPicturesGiveTheirCode) {
  std::string bmp = testing::make_test_bmp(4, 4);
  put_le32_at(bmp, 18, 200000);  // 200000 x 200000 declared
  put_le32_at(bmp, 22, 200000);
  std::string tiff = testing::make_test_tiff(4, 4);
  // Counts past the 8-byte file header, the 2-byte entry count and 8 bytes into a 12-byte entry.
  // This relies on the directory following the header directly, with width and length as its first
  // two entries.
  put_le32_at(tiff, 8 + 2 + 8, 200000);       // ImageWidth value
  put_le32_at(tiff, 8 + 2 + 12 + 8, 200000);  // ImageLength value
  const std::string jpeg = testing::make_test_jpeg_painted(64, 64);
  // A decoder that filled in the lost rows and reported success would fail this case.
  const std::string jpeg_cut = jpeg.substr(0, jpeg.size() * 2 / 3);
  const struct {
    const char* name;
    std::string bytes;
    const char* code;
  } cases[] = {
      {"bmp", bmp, "image_too_large"},
      {"tiff", tiff, "image_too_large"},
      {"jpeg cut before its last rows", jpeg_cut, "image_decode_failed"},
      {"unknown", "GIF89a....", "image_unknown_format"},
      {"empty", "", "image_unknown_format"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_image(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error(), c.code) << c.name;
  }
  EXPECT_FALSE(image_size_decodable(200000, 200000));
}

// Truncated and bit-flipped pictures of every format: each decode returns (an image or
// a code) without crashing, within a bounded time, under the pixel cap.
TEST(ImageDecodeTest, TruncatedAndBitFlippedPicturesNeverCrashOrHang) {
  // The fixed seed makes the same flips come up on each run, so a failing round can be repeated.
  std::mt19937 random(20261216);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  for (const auto& c : every_format(48, 40)) {
    const std::string& good = c.bytes;
    // The step keeps this to at most 97 cuts whatever the file size: 970 bytes give a step of 11
    // and 89 cuts. The first cut is the empty string.
    for (size_t cut = 0; cut < good.size(); cut += 1 + good.size() / 97) {
      auto decoded = decode_image(good.substr(0, cut));
      if (decoded) {
        EXPECT_LE(uint64_t(decoded->image.width) * decoded->image.height, kImageDecodeMaxPixels);
      }
    }
    for (int round = 0; round < 300 && std::chrono::steady_clock::now() < deadline; ++round) {
      std::string bad = good;
      const int flips = 1 + int(random() % 8);
      for (int f = 0; f < flips; ++f) bad[random() % bad.size()] ^= char(1u << (random() % 8));
      // Odd rounds ask for a small picture and even rounds for full size, so damaged data meets
      // both ways of decoding.
      auto decoded = decode_image(bad, round % 2 ? 16 : 0);
      if (decoded) {
        EXPECT_EQ(decoded->image.pixels.size(), size_t(decoded->image.width) * decoded->image.height * 4) << c.name;
      }
    }
  }
  // The deadline is shared by all formats and only stops the flipping rounds between decodes. The
  // extra seconds allow for a decode already running and for the cuts, which do not look at the
  // clock.
  EXPECT_LT(std::chrono::steady_clock::now(), deadline + std::chrono::seconds(4));
}

}  // namespace
}  // namespace kelvo::previews
