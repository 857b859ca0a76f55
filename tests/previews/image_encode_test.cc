// The in-memory encoders read back through the decoders with their size and alpha.
#include "previews/image_encode.h"

#include <gtest/gtest.h>

#include "previews/bmp_encoder.h"
#include "previews/image_decode.h"

namespace kelvo::previews {
namespace {

RgbaImage painted(uint32_t w, uint32_t h) {
  RgbaImage image;
  image.width = w;
  image.height = h;
  image.pixels.resize(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &image.pixels[(size_t(y) * w + x) * 4];
      // Columns left of w / 2 are opaque and the rest have alpha 40, so a lost or altered alpha
      // shows. Red wraps past 255 from column 29 on.
      p[0] = uint8_t(x * 9), p[1] = uint8_t(y * 5), p[2] = 77, p[3] = uint8_t(x < w / 2 ? 255 : 40);
    }
  }
  return image;
}

TEST(ImageEncode, LosslessFormatsReadBackExactlyWithAlpha) {
  const RgbaImage image = painted(23, 11);
  int which = 0;
  // The braced list needs one common type, so these encoders must keep identical signatures.
  for (auto encode : {&encode_webp_lossless, &encode_tiff_rgba, &encode_bmp_rgba}) {
    SCOPED_TRACE(which++);
    auto bytes = encode(image);
    ASSERT_TRUE(bytes);
    auto back = decode_image(*bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->image.width, 23u);
    EXPECT_EQ(back->image.height, 11u);
    // Compares the whole buffer, including colour under alpha 40, which premultiplying and
    // rounding would change.
    EXPECT_EQ(back->image.pixels, image.pixels);
  }
}

TEST(ImageEncode, JpegDropsAlphaAndKeepsTheSize) {
  auto bytes = encode_jpeg_dropping_alpha(painted(40, 30), 75);
  ASSERT_TRUE(bytes);
  auto back = decode_image(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->image.width, 40u);
  // Column 35 of 40 lies in the half painted with alpha 40, so 255 shows that alpha was dropped.
  EXPECT_EQ(back->image.pixels[(5 * 40 + 35) * 4 + 3], 255);
}

TEST(ImageEncode, InconsistentImagesAreRefusedWithTheCode) {
  RgbaImage bad;
  bad.width = 4;
  bad.height = 4;
  // A 4 x 4 picture needs 64 bytes; encoders must compare the buffer with the size before reading
  // rows.
  bad.pixels.resize(10);
  EXPECT_EQ(encode_jpeg_dropping_alpha(bad, 75).error(), "image_encode_failed");
  EXPECT_EQ(encode_webp_lossless(bad).error(), "image_encode_failed");
  EXPECT_EQ(encode_tiff_rgba(bad).error(), "image_encode_failed");
  EXPECT_EQ(encode_bmp_rgba(RgbaImage{}).error(), "image_encode_failed");
}

}  // namespace
}  // namespace kelvo::previews
