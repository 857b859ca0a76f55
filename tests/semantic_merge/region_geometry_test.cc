// Region geometry and compositing of the raster merge: rectangles cut to the canvas,
// mapped to pixels, copied (resized when the versions differ in size) and encoded in
// the file's format.
#include "semantic_merge/region_geometry.h"

#include <gtest/gtest.h>
#include <png.h>

#include "previews/image_decode.h"
#include "support/image_test_files.h"

namespace kelvo::semantic_merge {
namespace {

using previews::RgbaImage;

// Pixels are four bytes each, row after row without padding. Width is widened to size_t before
// multiplying, so a large image can't overflow 32 bits.
RgbaImage filled(uint32_t w, uint32_t h, std::array<uint8_t, 4> colour) {
  RgbaImage image;
  image.width = w;
  image.height = h;
  image.pixels.resize(size_t(w) * h * 4);
  for (size_t i = 0; i < size_t(w) * h; ++i) std::memcpy(&image.pixels[i * 4], colour.data(), 4);
  return image;
}

// There is no bounds check, so callers must keep x below the width and y below the height.
std::array<uint8_t, 4> at(const RgbaImage& image, uint32_t x, uint32_t y) {
  std::array<uint8_t, 4> out;
  std::memcpy(out.data(), &image.pixels[(size_t(y) * image.width + x) * 4], 4);
  return out;
}

// PNG is lossless, so test colours reach the merge unchanged, even those under zero alpha, which
// the JPEG case below depends on.
std::string png_of(const RgbaImage& image) { return previews::encode_png_rgba(image).value(); }

RgbaImage decoded(const std::string& bytes) { return previews::decode_image(bytes).value().image; }

TEST(RegionRects, AreCutToTheCanvas) {
  auto left = normalize_region_rect({-0.5f, 0, 1, 1});
  // Cutting moves the left edge and keeps the right one: -0.5 + 1 ends at 0.5, so the width
  // becomes 0.5 rather than staying 1.
  ASSERT_TRUE(left);
  EXPECT_EQ(left->x, 0.0f);
  EXPECT_EQ(left->width, 0.5f);
  EXPECT_EQ(region_pixel_rect(*left, 640, 480).value(), (RegionPixelRect{0, 0, 320, 480}));

  auto edge = normalize_region_rect({0.999f, 0, 0.5f, 1});
  ASSERT_TRUE(edge);
  EXPECT_NEAR(edge->width, 0.000999987f, 1e-9f);
  // The left edge falls at pixel 9.99 and rounds down to 9, the right edge is 10, so even this
  // sliver covers one whole column.
  EXPECT_EQ(region_pixel_rect(*edge, 10, 10).value(), (RegionPixelRect{9, 0, 1, 10}));

  // Edges round outwards. 0.1f + 0.2f lies a little above 0.3, so the right edge passes 300 and
  // rounds up to 301, and 301 - 100 gives 201.
  EXPECT_EQ(region_pixel_rect({0.1f, 0, 0.2f, 1}, 1000, 10).value(), (RegionPixelRect{100, 0, 201, 10}));
}

TEST(RegionRects, WithoutAreaAreRefused) {
  // A positive width can still be too small: 1e-7 is refused, while the sliver of about 0.001 in
  // the test above is accepted.
  EXPECT_EQ(normalize_region_rect({0.5f, 0.5f, 1e-7f, 0.5f}).error(), "invalid_input");
  EXPECT_FALSE(normalize_region_rect({0.5f, 0.5f, 0.5f, 0}));
  EXPECT_FALSE(normalize_region_rect({1.5f, 0, 1, 1}));
  const float inf = std::numeric_limits<float>::infinity();
  // Minus infinity plus infinity is NaN, so this rectangle has no usable right edge even though
  // its width is positive.
  EXPECT_FALSE(normalize_region_rect({-inf, 0, inf, 1}));
  EXPECT_FALSE(normalize_region_rect({std::nanf(""), 0, 1, 1}));
  EXPECT_EQ(region_pixel_rect({0, 0, 1, 1}, 0, 10).error(), "invalid_input");
  // One bad rectangle refuses the whole list; so does an empty list.
  EXPECT_EQ(normalize_region_rects({{0, 0, 0.5f, 0.5f}, {0, 0, 1e-7f, 1}}).error(), "invalid_input");
  EXPECT_EQ(normalize_region_rects({}).error(), "invalid_input");
}

TEST(RegionRects, NearDuplicatesAreOneAndOnlyThirtyTwoAreLookedAt) {
  // The two differ by at most 0.0009 in each value, which is close enough to count as the same
  // region.
  auto two = normalize_region_rects({{0.1f, 0.1f, 0.2f, 0.2f}, {0.1005f, 0.1f, 0.2009f, 0.1995f}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 1u);
  std::vector<MergeRegionRect> forty;
  // Steps of 0.02 keep the rectangles too far apart to merge as duplicates, and the last one ends
  // at 0.79, inside the canvas. The count of 32 can therefore come only from the limit.
  for (int i = 0; i < 40; ++i) forty.push_back({i * 0.02f, 0, 0.01f, 0.5f});
  // A rectangle without area would refuse the whole list if it were checked, so success shows that
  // the limit is applied before validation.
  forty[35] = {0, 0, 0, 0};  // past the 32nd: never looked at
  auto kept = normalize_region_rects(forty);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 32u);
}

TEST(RegionCompose, ResizesIntoALargerTarget) {
  RgbaImage source = filled(100, 100, {200, 10, 10, 255});
  RgbaImage target = filled(200, 200, {0, 0, 250, 255});
  // In the target the region spans pixels 50 up to but not including 150, filled from the source's
  // 25 to 75 at twice the size. The checks below sit just inside and just outside those edges. The
  // source has a single colour, so resampling can't alter the expected values.
  ASSERT_TRUE(compose_region_merge(source, target, {{0.25f, 0.25f, 0.5f, 0.5f}}));
  EXPECT_EQ(target.width, 200u);
  EXPECT_EQ(at(target, 50, 50), (std::array<uint8_t, 4>{200, 10, 10, 255}));
  EXPECT_EQ(at(target, 149, 149), (std::array<uint8_t, 4>{200, 10, 10, 255}));
  EXPECT_EQ(at(target, 49, 50), (std::array<uint8_t, 4>{0, 0, 250, 255}));
  EXPECT_EQ(at(target, 150, 100), (std::array<uint8_t, 4>{0, 0, 250, 255}));
}

TEST(RegionCompose, EqualSizesCopyUnresampled) {
  RgbaImage source = filled(100, 100, {0, 0, 0, 255});
  // Red rises by 7 per pixel and wraps at 256, and the pixel one row down differs by 700 mod 256 =
  // 188. Blending with neighbours would show up as a mismatch in the exact comparison below.
  for (uint32_t i = 0; i < 100 * 100; ++i) source.pixels[i * 4] = uint8_t(i * 7);  // no resampling survives this
  RgbaImage target = filled(100, 100, {9, 9, 9, 255});
  ASSERT_TRUE(compose_region_merge(source, target, {{0.25f, 0.25f, 0.5f, 0.5f}}));
  for (uint32_t y = 25; y < 75; ++y) {
    for (uint32_t x = 25; x < 75; ++x) ASSERT_EQ(at(target, x, y), at(source, x, y)) << x << "," << y;
  }
  EXPECT_EQ(at(target, 24, 24), (std::array<uint8_t, 4>{9, 9, 9, 255}));
}

TEST(RegionMergeImage, TransparentSourceStaysTransparentExceptInJpeg) {
  const std::string source = png_of(filled(20, 20, {255, 0, 0, 0}));
  const std::string target = png_of(filled(20, 20, {0, 255, 0, 255}));
  // The region covers the first 10 of 20 pixels each way, so (2, 2) is merged and (15, 15) is not.
  // Inside, only alpha is compared, which leaves the colour under a transparent pixel open.
  // Outside, the green must be exact, so these formats have to be written without loss.
  for (const char* name : {"a.png", "b.webp", "c.bmp", "d.tif", "e.TIFF"}) {
    auto merged = load_merge_image(source, target, name, {{0, 0, 0.5f, 0.5f}});
    ASSERT_TRUE(merged) << name << ": " << merged.error();
    const RgbaImage image = decoded(*merged);
    EXPECT_EQ(at(image, 2, 2)[3], 0) << name;
    EXPECT_EQ(at(image, 15, 15), (std::array<uint8_t, 4>{0, 255, 0, 255})) << name;
  }
  auto jpeg = load_merge_image(source, target, "photo.jpeg", {{0, 0, 0.5f, 0.5f}});
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(previews::sniff_image_format(*jpeg), previews::ImageFormat::jpeg);
  const RgbaImage image = decoded(*jpeg);
  EXPECT_EQ(at(image, 2, 2)[3], 255);  // alpha dropped, the colour kept
  // JPEG is lossy, so the red is only required to stay strong, not to be exactly 255.
  EXPECT_GT(at(image, 2, 2)[0], 200);
}

TEST(RegionMergeImage, FormatComesFromTheExtensionInAnyCase) {
  const std::string source = testing::make_test_jpeg_painted(16, 16);
  const std::string target = testing::make_test_bmp(16, 16);
  // The inputs are a JPEG and a BMP, yet the result is a PNG: the name alone chooses the output
  // format, and each input is recognised from its own bytes.
  auto merged = load_merge_image(source, target, "shots/ICON.PNG", {{0, 0, 1, 1}});
  ASSERT_TRUE(merged);
  EXPECT_EQ(previews::sniff_image_format(*merged), previews::ImageFormat::png);
  EXPECT_EQ(load_merge_image(source, target, "anim.gif", {{0, 0, 1, 1}}).error(), kRasterMergeUnsupportedMessage);
  EXPECT_EQ(load_merge_image(source, target, "noext", {{0, 0, 1, 1}}).error(), kRasterMergeUnsupportedMessage);
  // The byte 0xff is never valid UTF-8. Such an extension must give the ordinary refusal.
  EXPECT_EQ(load_merge_image(source, target, "x.\xff", {{0, 0, 1, 1}}).error(), kRasterMergeUnsupportedMessage);
  EXPECT_EQ(load_merge_image("not a picture", target, "a.png", {{0, 0, 1, 1}}).error(), "image_unknown_format");
  // The PNG signature is intact, so the format is recognised and the failure comes later, in
  // decoding. The case above fails at recognition and reports a different error.
  EXPECT_EQ(load_merge_image(source, "\x89PNG\r\n\x1a\n broken", "a.png", {{0, 0, 1, 1}}).error(),
            "image_decode_failed");
}

// Writes the PNG with libpng directly, to get a 16-bit grey file where png_of starts from 8-bit
// RGBA pixels.
std::string grey16_png(uint32_t w, uint32_t h) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands each piece of output to this callback, which appends it to the string passed as
  // the io pointer. That string must outlive the writing.
  png_set_write_fn(
      png, &out, [](png_structp p, png_bytep data, size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(size_t(w) * 2);
  for (uint32_t y = 0; y < h; ++y) {
    // PNG stores 16-bit samples with the high byte first. Column x gets x * 16 there and 0 in the
    // low byte, so column 5 holds 0x5000. The high byte wraps from column 16 on, and the test uses
    // only 8 columns.
    for (uint32_t x = 0; x < w; ++x) row[x * 2] = uint8_t(x * 16), row[x * 2 + 1] = 0;
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(RegionMergeImage, SixteenBitGreyTargetComesBackAsEightBitRgba) {
  const std::string target = grey16_png(8, 8);
  const std::string source = png_of(filled(8, 8, {10, 20, 30, 255}));
  // A quarter of 8 pixels is 2, so columns 0 and 1 come from the source over the full height and
  // the rest keeps the target's grey.
  auto merged = load_merge_image(source, target, "scan.png", {{0, 0, 0.25f, 1}});
  ASSERT_TRUE(merged);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // This reads only the header and reports the file's own layout. A 16-bit or grey result would
  // give a different format value, which the RGBA decoder used below could hide.
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, merged->data(), merged->size()));
  EXPECT_EQ(image.format, uint32_t(PNG_FORMAT_RGBA));
  // The read is never finished, so the memory held by the begun read has to be released here.
  png_image_free(&image);
  const RgbaImage out = decoded(*merged);
  EXPECT_EQ(at(out, 0, 0), (std::array<uint8_t, 4>{10, 20, 30, 255}));
  const auto grey = at(out, 5, 3);  // outside the region: the target's grey, made 8-bit
  EXPECT_EQ(grey[0], grey[1]);
  EXPECT_EQ(grey[1], grey[2]);
  EXPECT_EQ(grey[3], 255);
  // Column 4 must stay darker than column 5. Comparing the order avoids fixing exact 8-bit values,
  // and it would fail if the conversion took the low bytes, which are all 0.
  EXPECT_LT(at(out, 4, 3)[0], grey[0]);
}

// Only the part after the last slash counts, so the dots in "b.c" and "dir.png" decide nothing.
// Letter case is ignored, and a name with no supported raster extension gives no format.
TEST(RasterMergeFormat, ByLastComponentsExtension) {
  EXPECT_EQ(raster_merge_format("a/b.c/photo.JPG"), RasterMergeFormat::jpeg);
  EXPECT_EQ(raster_merge_format("x.tif"), RasterMergeFormat::tiff);
  EXPECT_EQ(raster_merge_format("x.Webp"), RasterMergeFormat::webp);
  EXPECT_FALSE(raster_merge_format("dir.png/file"));
  EXPECT_FALSE(raster_merge_format("x.psd"));
}

}  // namespace
}  // namespace kelvo::semantic_merge
