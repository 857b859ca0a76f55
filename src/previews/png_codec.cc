/*
 * Converts between PNG bytes and tightly packed 8-bit pixels through libpng's simplified png_image
 * interface. Decoding reads the header, checks the size it gives and only then allocates and fills
 * the pixels. The encoders share one function and differ in pixel format and channel count.
 */
#include "previews/png_codec.h"

#include <png.h>

#include <cstring>

namespace kelvo::previews {

std::optional<RgbaImage> decode_png_rgba(std::string_view png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Tested on the header's sizes before pixel memory is allocated; the 64-bit product of two
  // 32-bit sides cannot wrap.
  if (uint64_t(image.width) * image.height > kPngDecodeMaxPixels) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  // PNG_IMAGE_SIZE depends on the format, so that is set first; a 3 x 2 picture takes 24 bytes.
  out.pixels.resize(size_t(PNG_IMAGE_SIZE(image)));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

namespace {

Result<std::string> encode_png_pixels(uint32_t width, uint32_t height, uint32_t format, size_t channels,
                                      const std::vector<uint8_t>& pixels) {
  // libpng gets only a pointer to the pixels and would read past a short buffer; 2 x 2 RGB needs
  // exactly 12 bytes.
  if (width == 0 || height == 0 || pixels.size() != size_t(width) * height * channels) {
    return failure("png_encode_failed");
  }
  png_image info;
  std::memset(&info, 0, sizeof info);
  info.version = PNG_IMAGE_VERSION;
  info.width = width;
  info.height = height;
  info.format = format;
  // One pass into a buffer of the largest size the encoder can need; filters and
  // compression chosen for speed (a thumbnail is written once and read often, but it is
  // small either way).
  info.flags = PNG_IMAGE_FLAG_FAST;
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(info);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&info, out.data(), &size, 0, pixels.data(), 0, nullptr)) {
    return failure("png_encode_failed");
  }
  // The write left in `size` the bytes it used, so the spare tail is cut off.
  out.resize(size);
  return out;
}

}  // namespace

Result<std::string> encode_png_rgb(const RgbImage& image) {
  return encode_png_pixels(image.width, image.height, PNG_FORMAT_RGB, 3, image.pixels);
}

Result<std::string> encode_png_rgba(const RgbaImage& image) {
  return encode_png_pixels(image.width, image.height, PNG_FORMAT_RGBA, 4, image.pixels);
}

}  // namespace kelvo::previews
