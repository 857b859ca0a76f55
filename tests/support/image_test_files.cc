/*
 * Builds pictures in memory as whole file contents. The PNG, JPEG, TIFF and WebP makers first
 * gather their pixels through painted() in one packed RGB buffer, while the BMP maker paints row
 * by row because its row and sample order differ. BMP and TIFF headers are laid out by hand with
 * le16 and le32, from offsets computed before the first byte is written. A failed encoder throws
 * std::runtime_error, so a test never goes on with an empty picture.
 */
#include "support/image_test_files.h"

#include <turbojpeg.h>
#include <webp/encode.h>

#include <stdexcept>
#include <vector>

#include "previews/png_codec.h"

namespace kelvo::testing {
namespace {

void le16(std::string& out, uint32_t v) {
  out.push_back(char(v & 0xff));
  out.push_back(char((v >> 8) & 0xff));
}
void le32(std::string& out, uint32_t v) {
  le16(out, v & 0xffff);
  le16(out, v >> 16);
}

// Rows run from the top, three bytes a pixel without padding: at width 10, pixel (2, 1) starts at
// byte (1 * 10 + 2) * 3 = 36.
std::vector<uint8_t> painted(uint32_t width, uint32_t height, const PaintRgb& paint) {
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const auto c = paint(x, y);
      std::copy(c.begin(), c.end(), rgb.begin() + (size_t(y) * width + x) * 3);
    }
  return rgb;
}

}  // namespace

std::array<uint8_t, 3> image_test_gradient(uint32_t x, uint32_t y) {
  // Red stays within 60 to 209 and green within 80 to 199, so neither overflows a byte. Red wraps:
  // x = 21 gives 207, x = 22 gives 64.
  return {uint8_t(60 + (x * 7) % 150), uint8_t(80 + (y * 5) % 120), 120};
}

std::string make_test_png(uint32_t width, uint32_t height, const PaintRgb& paint) {
  auto png = previews::encode_png_rgb(previews::RgbImage{width, height, painted(width, height, paint)});
  if (!png) throw std::runtime_error("make_test_png failed");
  return *png;
}

std::string make_test_jpeg_painted(uint32_t width, uint32_t height, const PaintRgb& paint) {
  std::vector<uint8_t> rgb = painted(width, height, paint);
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc =
      tjCompress2(handle, rgb.data(), int(width), 0, int(height), TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0);
  std::string out;
  if (rc == 0) out.assign(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(handle);
  if (out.empty()) throw std::runtime_error("make_test_jpeg_painted failed");
  return out;
}

std::string make_test_bmp(uint32_t width, uint32_t height, uint16_t bits, bool top_down, const PaintRgb& paint) {
  if (bits != 24 && bits != 8) throw std::runtime_error("make_test_bmp: 8 or 24 bits");
  // BMP rows fill whole 4-byte words: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32 = 4 words,
  // so 16 bytes.
  const uint32_t stride = ((width * bits + 31) / 32) * 4;
  const uint32_t palette = bits == 8 ? 256 * 4 : 0;
  const uint32_t offset = 14 + 40 + palette;
  std::string out = "BM";
  le32(out, offset + stride * height);
  le32(out, 0);
  le32(out, offset);
  le32(out, 40);
  le32(out, width);
  // A negative height marks top-down rows: 48 is stored as 0xFFFFFFD0.
  le32(out, top_down ? uint32_t(-int32_t(height)) : height);
  le16(out, 1);
  le16(out, bits);
  le32(out, 0);  // no compression
  le32(out, stride * height);
  le32(out, 2835);
  le32(out, 2835);
  le32(out, bits == 8 ? 256 : 0);
  le32(out, 0);
  for (uint32_t i = 0; i < palette / 4; ++i) {
    out.append(3, char(i));
    out.push_back('\0');
  }
  for (uint32_t row = 0; row < height; ++row) {
    const uint32_t y = top_down ? row : height - 1 - row;
    std::string line;
    for (uint32_t x = 0; x < width; ++x) {
      const auto c = paint(x, y);
      if (bits == 8) {
        line.push_back(char(c[0]));
      } else {
        // 24-bit BMP samples are stored blue, green, red.
        line.push_back(char(c[2]));
        line.push_back(char(c[1]));
        line.push_back(char(c[0]));
      }
    }
    line.resize(stride, '\0');
    out += line;
  }
  return out;
}

std::string make_test_tiff(uint32_t width, uint32_t height, const PaintRgb& paint) {
  const std::vector<uint8_t> rgb = painted(width, height, paint);
  const uint32_t entries = 10;
  const uint32_t ifd = 8;
  // Count, entries and next-directory offset: 2 + 120 + 4 = 126, which puts bits_at at 134 and
  // data_at at 140.
  const uint32_t ifd_size = 2 + entries * 12 + 4;
  const uint32_t bits_at = ifd + ifd_size;  // three u16 of bits per sample
  const uint32_t data_at = bits_at + 6;
  // The length is given because the literal holds a zero byte, where the string would otherwise
  // end.
  std::string out("II*\0", 4);
  le32(out, ifd);
  le16(out, entries);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    le16(out, tag);
    le16(out, type);
    le32(out, count);
    // One 16-bit value sits in the first half of the 4-byte field; three need six bytes, so
    // BitsPerSample stores an offset instead.
    if (type == 3 && count == 1) {
      le16(out, value);
      le16(out, 0);
    } else {
      le32(out, value);
    }
  };
  entry(256, 4, 1, width);               // ImageWidth
  entry(257, 4, 1, height);              // ImageLength
  entry(258, 3, 3, bits_at);             // BitsPerSample 8,8,8
  entry(259, 3, 1, 1);                   // no compression
  entry(262, 3, 1, 2);                   // RGB
  entry(273, 4, 1, data_at);             // StripOffsets
  entry(277, 3, 1, 3);                   // SamplesPerPixel
  entry(278, 4, 1, height);              // RowsPerStrip
  entry(279, 4, 1, uint32_t(rgb.size()));  // StripByteCounts
  entry(284, 3, 1, 1);                   // contiguous
  le32(out, 0);
  le16(out, 8);
  le16(out, 8);
  le16(out, 8);
  out.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
  return out;
}

std::string make_test_webp(uint32_t width, uint32_t height, const PaintRgb& paint) {
  const std::vector<uint8_t> rgb = painted(width, height, paint);
  uint8_t* output = nullptr;
  // A size of 0 means failure and becomes the empty string tested below.
  const size_t size = WebPEncodeLosslessRGB(rgb.data(), int(width), int(height), int(width * 3), &output);
  std::string out(reinterpret_cast<const char*>(output), size);
  WebPFree(output);
  if (out.empty()) throw std::runtime_error("make_test_webp failed");
  return out;
}

}  // namespace kelvo::testing
