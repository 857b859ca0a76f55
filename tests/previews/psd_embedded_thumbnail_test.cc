#include "previews/psd_embedded_thumbnail.h"

#include <gtest/gtest.h>

#include "previews/png_codec.h"
#include "previews/preview_acceptance.h"
#include "support/psd_test_document.h"

namespace kelvo::previews {
namespace {

TEST(PsdEmbeddedThumbnailTest, JpegThumbnailBecomesAcceptedPngOfItsOwnSizeWhenItFits) {
  const auto png = psd_thumbnail_png(testing::make_test_psd(), 640);
  ASSERT_TRUE(png.ok()) << png.error();
  const auto decoded = decode_png_rgba(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 160u);
  EXPECT_EQ(decoded->height, 106u);
  EXPECT_TRUE(is_valid_preview_png(*png, "design.psd"));
}

TEST(PsdEmbeddedThumbnailTest, LargerThumbnailIsScaledToTheLargestSide) {
  testing::PsdTestSpec spec;
  spec.jpeg = testing::make_test_jpeg(1000, 500);
  spec.version = 2;
  const auto png = psd_thumbnail_png(testing::make_test_psd(spec), 640);
  ASSERT_TRUE(png.ok()) << png.error();
  const auto decoded = decode_png_rgba(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 640u);
  EXPECT_EQ(decoded->height, 320u);
  // The gradient survives the resampling: left edge darker red than the right.
  const uint8_t left = decoded->pixels[(160 * 640 + 2) * 4];
  const uint8_t right = decoded->pixels[(160 * 640 + 637) * 4];
  EXPECT_LT(left + 100, right);
}

TEST(PsdEmbeddedThumbnailTest, LegacyResourceIsReadWithItsColoursSwapped) {
  testing::PsdTestSpec spec;
  spec.thumbnail_resource = kPsdLegacyThumbnailResource;
  const auto png = psd_thumbnail_png(testing::make_test_psd(spec), 640);
  ASSERT_TRUE(png.ok()) << png.error();
  const auto decoded = decode_png_rgba(*png);
  ASSERT_TRUE(decoded);
  // Blue was 120 everywhere; read blue first it lands in red.
  EXPECT_NEAR(decoded->pixels[0], 120, 6);
}

TEST(PsdEmbeddedThumbnailTest, HostileDocumentsGiveNoThumbnail) {
  const std::string good = testing::make_test_psd();
  testing::PsdTestSpec none;
  none.thumbnail_resource = 0;
  testing::PsdTestSpec huge;
  huge.jpeg = testing::make_test_jpeg(16, 16);
  // Claim a 60000 x 60000 JPEG in its frame header (SOF0 height and width).
  const size_t sof = huge.jpeg.find("\xff\xc0", 0, 2);
  ASSERT_NE(sof, std::string::npos);
  huge.jpeg[sof + 5] = char(0xea);
  huge.jpeg[sof + 6] = char(0x60);
  huge.jpeg[sof + 7] = char(0xea);
  huge.jpeg[sof + 8] = char(0x60);
  std::string resources_too_long = good;
  resources_too_long[30] = char(0x7f);  // image-resources length far past the end
  std::string bad_block_size = good;
  const size_t block = good.find("8BIM", 30);
  bad_block_size[block + 10] = char(0xff);  // first block's size: ~4 GiB
  std::string garbage_jpeg = good;
  const size_t soi = good.find("\xff\xd8", 0, 2);
  for (size_t i = soi + 2; i < good.size() - 20; ++i) garbage_jpeg[i] = char(i * 37);

  const struct {
    const char* name;
    std::string bytes;
    const char* code;
  } cases[] = {
      {"empty", "", "psd_not_photoshop"},
      {"short header", good.substr(0, 33), "psd_not_photoshop"},
      {"not photoshop", "PK" + good.substr(2), "psd_not_photoshop"},
      {"version 3", good.substr(0, 5) + "\x03" + good.substr(6), "psd_not_photoshop"},
      {"resources past the end", resources_too_long, "psd_not_photoshop"},
      {"truncated in the resources", good.substr(0, block + 40), "psd_not_photoshop"},
      {"block size past the end", bad_block_size, "psd_no_thumbnail"},
      {"no thumbnail resource", testing::make_test_psd(none), "psd_no_thumbnail"},
      {"huge jpeg", testing::make_test_psd(huge), "psd_thumbnail_too_large"},
      {"garbage jpeg", garbage_jpeg, "psd_thumbnail_decode"},
  };
  for (const auto& c : cases) {
    const auto png = psd_thumbnail_png(c.bytes, 640);
    ASSERT_FALSE(png.ok()) << c.name;
    EXPECT_EQ(png.error(), c.code) << c.name;
  }
  // Every cut of a good document is refused or decoded, never read past its end
  // (the sanitizer builds check the reads).
  for (size_t cut = 0; cut < good.size(); cut += 7) (void)psd_thumbnail_png(good.substr(0, cut), 640);
}

TEST(PsdEmbeddedThumbnailTest, CanvasSizeComesFromTheHeader) {
  testing::PsdTestSpec spec;
  spec.canvas_width = 3000;
  spec.canvas_height = 2000;
  const std::string psd = testing::make_test_psd(spec);
  EXPECT_EQ(psd_header_canvas_size(psd), (PsdCanvasSize{3000, 2000}));
  EXPECT_EQ(psd_header_canvas_size(psd.substr(0, 21)), std::nullopt);
  EXPECT_EQ(psd_header_canvas_size("XXXX" + psd.substr(4)), std::nullopt);
}

}  // namespace
}  // namespace kelvo::previews
