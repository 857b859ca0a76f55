#include "previews/image_resample.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvo::previews {
namespace {

RgbImage resample_test_grey_row(const std::vector<uint8_t>& values) {
  RgbImage image;
  image.width = uint32_t(values.size());
  image.height = 1;
  for (uint8_t v : values) image.pixels.insert(image.pixels.end(), {v, v, v});
  return image;
}

std::vector<uint8_t> resample_test_reds(const RgbImage& image) {
  std::vector<uint8_t> reds;
  for (size_t i = 0; i < image.pixels.size(); i += 3) reds.push_back(image.pixels[i]);
  return reds;
}

TEST(ImageResampleTest, SizesFollowTheRoundingOfTheirPrecision) {
  struct Case {
    uint32_t width, height, box_w, box_h;
    ScalePrecision precision;
    PictureSize expected;
  };
  // 15 * 100 / 24 and 145 * 100 / 232 are 62.5 exactly; the two precisions land on
  // different sides of it, so they round apart.
  const Case cases[] = {
      {24, 15, 100, 100, ScalePrecision::kSingle, {100, 62}},
      {24, 15, 100, 100, ScalePrecision::kDouble, {100, 63}},
      {232, 145, 100, 100, ScalePrecision::kSingle, {100, 63}},  // and here the other way round
      {232, 145, 100, 100, ScalePrecision::kDouble, {100, 62}},
      {100, 50, 640, 640, ScalePrecision::kDouble, {640, 320}},      // small pictures are enlarged
      {3000, 2000, 1280, 720, ScalePrecision::kSingle, {1080, 720}},  // the tighter side decides
      {1, 5000, 640, 640, ScalePrecision::kSingle, {1, 640}},         // never below 1
      {0, 10, 640, 640, ScalePrecision::kSingle, {0, 0}},
      {10, 10, 0, 640, ScalePrecision::kDouble, {0, 0}},
      {1, 1, 4000000000u, 4000000000u, ScalePrecision::kDouble, {4000000000u, 4000000000u}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scale_to_fit(c.width, c.height, c.box_w, c.box_h, c.precision), c.expected)
        << c.width << "x" << c.height << " in " << c.box_w << "x" << c.box_h;
  }
}

TEST(ImageResampleTest, FitWithinShrinksInSinglePrecisionAndNeverEnlarges) {
  struct Case {
    uint32_t width, height, max_side;
    PictureSize expected;
  };
  const Case cases[] = {
      {232, 145, 100, {100, 63}},  // 62.5 exactly; double precision lands just below it
      {1000, 800, 640, {640, 512}},
      {100, 50, 640, {100, 50}},
      {640, 640, 640, {640, 640}},
      {5000, 1, 640, {640, 1}},
      {300, 200, 0, {300, 200}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_within(c.width, c.height, c.max_side), c.expected) << c.width << "x" << c.height;
  }
}

TEST(ImageResampleTest, TriangleDoublingSpreadsAPointOverItsTwoNearestNeighbours) {
  const RgbImage point = resample_test_grey_row({0, 0, 255, 0, 0});
  const RgbImage doubled = resize_rgb(point, 10, 1, ResampleFilter::kTriangle);
  EXPECT_EQ(resample_test_reds(doubled), (std::vector<uint8_t>{0, 0, 0, 64, 191, 191, 64, 0, 0, 0}));
}

TEST(ImageResampleTest, LanczosDoublingKeepsThePointSharperAndClampsItsNegativeLobes) {
  const RgbImage point = resample_test_grey_row({0, 0, 255, 0, 0});
  const std::vector<uint8_t> reds = resample_test_reds(resize_rgb(point, 10, 1, ResampleFilter::kLanczos3));
  ASSERT_EQ(reds.size(), 10u);
  // The two samples nearest the point keep about nine tenths of it (the triangle: three
  // quarters); the samples past the first lobe fall below zero and are clamped.
  EXPECT_GE(reds[4], 225);
  EXPECT_LE(reds[4], 235);
  EXPECT_EQ(reds[4], reds[5]);
  EXPECT_EQ(reds[2], 0);
  EXPECT_EQ(reds[7], 0);
  EXPECT_GT(reds[3], 0);
  EXPECT_EQ(reds[3], reds[6]);
}

TEST(ImageResampleTest, ReductionsKeepFlatColourAndAverageFineDetail) {
  RgbImage flat;
  flat.width = 97;
  flat.height = 61;
  for (size_t i = 0; i < size_t(97) * 61; ++i) flat.pixels.insert(flat.pixels.end(), {200, 17, 90});
  RgbImage stripes;  // one-pixel columns of black and white
  stripes.width = 400;
  stripes.height = 40;
  for (uint32_t y = 0; y < 40; ++y) {
    for (uint32_t x = 0; x < 400; ++x) {
      const uint8_t v = x % 2 ? 255 : 0;
      stripes.pixels.insert(stripes.pixels.end(), {v, v, v});
    }
  }
  for (ResampleFilter filter : {ResampleFilter::kTriangle, ResampleFilter::kLanczos3}) {
    const RgbImage small = resize_rgb(flat, 13, 7, filter);
    ASSERT_EQ(small.pixels.size(), size_t(13) * 7 * 3);
    for (size_t i = 0; i < small.pixels.size(); i += 3) {
      ASSERT_EQ(small.pixels[i], 200);
      ASSERT_EQ(small.pixels[i + 1], 17);
      ASSERT_EQ(small.pixels[i + 2], 90);
    }
    // Seven to one: every result pixel averages its stripes to mid grey, the edges too.
    const RgbImage grey = resize_rgb(stripes, 57, 40, filter);
    for (size_t i = 0; i < grey.pixels.size(); ++i) {
      ASSERT_NEAR(grey.pixels[i], 128, 12) << "at " << i / 3 % 57;
    }
  }
}

TEST(ImageResampleTest, TransparentPixelsLendNoColourToTheirNeighbours) {
  // Left half opaque white, right half transparent black.
  RgbaImage image;
  image.width = 8;
  image.height = 2;
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      if (x < 4) {
        image.pixels.insert(image.pixels.end(), {255, 255, 255, 255});
      } else {
        image.pixels.insert(image.pixels.end(), {0, 0, 0, 0});
      }
    }
  }
  for (ResampleFilter filter : {ResampleFilter::kTriangle, ResampleFilter::kLanczos3}) {
    const RgbaImage small = resize_rgba(image, 3, 1, filter);
    ASSERT_EQ(small.pixels.size(), 12u);
    // The middle pixel straddles the edge: half covered, and still white where covered.
    EXPECT_EQ(small.pixels[4], 255);
    EXPECT_EQ(small.pixels[5], 255);
    EXPECT_EQ(small.pixels[6], 255);
    EXPECT_NEAR(small.pixels[7], 128, 2);
    EXPECT_EQ(small.pixels[0], 255);
    EXPECT_EQ(small.pixels[3], 255);
    EXPECT_EQ(small.pixels[11], 0);
  }
}

}  // namespace
}  // namespace kelvo::previews
