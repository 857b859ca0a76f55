/*
 * Checks how the thumbnail, the canvas size and the composite flag are read from the leading
 * sections of a Photoshop document. The documents come from the support writers; the failure cases
 * cut one short or change a few bytes at known offsets, so those offsets depend on the layout the
 * writers produce. Returned previews are decoded to RGBA again and judged by size and by single
 * pixels. The last test joins the parts: it reads a file's head from disk, then hands that head to
 * the flag and thumbnail readers, which must manage without the layers and the image data.
 */
#include "previews/psd_embedded_thumbnail.h"

#include <gtest/gtest.h>

#include "previews/png_codec.h"
#include "previews/preview_acceptance.h"
#include "support/psd_test_document.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::previews {
namespace {

TEST(PsdEmbeddedThumbnailTest, JpegThumbnailBecomesAcceptedPngOfItsOwnSizeWhenItFits) {
  // The 640 caps the longer side. A 160 x 106 thumbnail is already below it and must not be
  // enlarged.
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
  // Capped at 640, a 1000 x 500 thumbnail is scaled by 0.64 and comes out as 640 x 320.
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
  // Both samples are red bytes on the middle row, 160 of 320, two columns in from either edge. The
  // sum left + 100 is computed as an int, so it cannot wrap at 255.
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
  // SOF0 is a two-byte marker, a two-byte length and one precision byte, so the height starts at
  // +5 and the width at +7, both big-endian: 0xea60 is 234 * 256 + 96 = 60000. The coded picture
  // stays 16 x 16, which leaves the claimed size as the reason for the refusal.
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
  // The start marker is kept, so the data still begins like a JPEG and the failure has to come
  // from decoding it.
  for (size_t i = soi + 2; i < good.size() - 20; ++i) garbage_jpeg[i] = char(i * 37);

  // A bad header or section length refuses the whole document, while an intact resource section
  // with a bad block, or without the thumbnail's block, only means there is no thumbnail. The
  // 33-byte case holds the 26-byte header, the 4-byte length of the empty colour data and just 3
  // of the 4 bytes of the resources length.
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
  // The width fills bytes 18 to 21 of the header, so a 21-byte prefix lacks its last byte and no
  // size can be given.
  EXPECT_EQ(psd_header_canvas_size(psd.substr(0, 21)), std::nullopt);
  EXPECT_EQ(psd_header_canvas_size("XXXX" + psd.substr(4)), std::nullopt);
}

// The version info's flag, among the other resources, wherever the thumbnail lies.
TEST(PsdEmbeddedThumbnailTest, TheVersionInfoSaysWhetherTheCompositeIsReal) {
  // The flag has three states: nullopt builds a document that does not state it, which the reader
  // must keep apart from a stated false.
  auto document = [](std::optional<bool> real, uint16_t thumbnail) {
    testing::PsdCompositeSpec spec;
    spec.has_real_merged_data = real;
    spec.thumbnail_resource = thumbnail;
    return testing::make_test_psd_composite(spec);
  };
  std::string short_info = document(false, 1036);
  const size_t info = short_info.find(std::string("8BIM\x04\x21", 6));
  ASSERT_NE(info, std::string::npos);
  // With an empty name a block is tag 4, id 2, name 2 and size 4 bytes, so +11 is the low byte of
  // the size. Four bytes of data hold just the version number that comes before the flag.
  short_info[info + 11] = char(4);  // data too short to hold the flag
  std::string foreign = document(false, 0);
  // The offset was found in the document with a thumbnail. Using it here needs the version info to
  // lie at the same place when the thumbnail is left out.
  foreign[info] = 'X';  // not a resource block: the walk ends before it
  const struct {
    const char* name;
    std::string bytes;
    std::optional<bool> real;
  } cases[] = {
      {"stated false", document(false, 1036), false},
      {"stated false, no thumbnail", document(false, 0), false},
      {"stated true", document(true, 1036), true},
      {"not stated", document(std::nullopt, 1036), std::nullopt},
      {"too short to say", short_info, std::nullopt},
      {"behind a foreign block", foreign, std::nullopt},
      {"cut in the resources", document(false, 1036).substr(0, info + 8), std::nullopt},
      {"not photoshop", "PK" + document(false, 0).substr(2), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(psd_has_real_merged_data(c.bytes), c.real) << c.name;
}

// The head is read section by section, each length checked against the file and the
// cap before it is allocated.
TEST(PsdEmbeddedThumbnailTest, TheHeadIsReadToTheEndOfTheResourcesAndNoFurther) {
  testing::TempFolder dir;
  testing::PsdCompositeSpec spec;
  spec.colour_mode_data = std::string(768, '\x11');
  spec.has_real_merged_data = false;
  spec.thumbnail_resource = 1036;
  const std::string good = testing::make_test_psd_composite(spec);
  // Header, colour data length, colour data, resources length: the resources start at 802 and
  // their big-endian length sits in bytes 798 to 801.
  const size_t resources_at = 26 + 4 + 768 + 4;
  size_t resources_length = 0;
  // Without the cast, a byte above 0x7f in a signed char would be sign-extended and overwrite the
  // higher bytes already gathered.
  for (size_t i = resources_at - 4; i < resources_at; ++i) resources_length = resources_length << 8 | uint8_t(good[i]);
  const size_t resources_end = resources_at + resources_length;
  std::string huge_resources = good;
  huge_resources[resources_at - 4] = char(0xff);  // ~4 GiB of resources
  std::string huge_colour = good;
  // The top byte of the colour data length: 768 becomes about 4 GiB.
  huge_colour[26] = char(0xff);
  const struct {
    const char* name;
    std::string bytes;
    uint64_t cap;
    const char* code;  // none: the head
  } cases[] = {
      {"whole document", good, 1 << 20, nullptr},
      {"ends with the resources", good.substr(0, resources_end), 1 << 20, nullptr},
      {"cut in the resources", good.substr(0, resources_end - 1), 1 << 20, "psd_truncated"},
      {"cut in the colour data", good.substr(0, 100), 1 << 20, "psd_truncated"},
      {"cut in the header", good.substr(0, 20), 1 << 20, "psd_truncated"},
      {"resources longer than the file", huge_resources, 1 << 20, "psd_truncated"},
      {"colour data longer than the file", huge_colour, 1 << 20, "psd_truncated"},
      {"resources past the cap", good, resources_end - 1, "psd_truncated"},
      {"not photoshop", "PK" + good.substr(2), 1 << 20, "psd_not_photoshop"},
  };
  // The cap covers the head from the start of the file, not the resources alone: resources_end - 1
  // is one byte short and must be refused even though the file itself is complete.
  for (const auto& c : cases) {
    const auto path = dir.path() / "head.psd";
    testing::put(path, c.bytes);
    const auto head = read_psd_head(path, c.cap);
    if (c.code) {
      ASSERT_FALSE(head.ok()) << c.name;
      EXPECT_EQ(head.error(), c.code) << c.name;
      continue;
    }
    ASSERT_TRUE(head.ok()) << c.name << ": " << head.error();
    // Equality with the prefix shows that nothing behind the resources is returned, even from the
    // whole document.
    EXPECT_EQ(*head, good.substr(0, resources_end)) << c.name;
    EXPECT_EQ(psd_has_real_merged_data(*head), false) << c.name;
    EXPECT_TRUE(psd_thumbnail_png(*head, 640).ok()) << c.name;
  }
  EXPECT_EQ(read_psd_head(dir.path(), 1 << 20).error(), "not_a_regular_file");
  EXPECT_EQ(read_psd_head(dir.path() / "missing.psd", 1 << 20).error(), "path_not_found");
}

}  // namespace
}  // namespace kelvo::previews
