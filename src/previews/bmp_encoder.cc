/*
 * Writes an RGBA picture as one string: a 14-byte file header, a 108-byte info header, then the
 * pixels from the last row to the first. The numbers go through put16 and put32, low byte first,
 * so the order of the calls is the file's layout.
 */
#include "previews/bmp_encoder.h"

#include <cstdint>

namespace kelvo::previews {
namespace {

void put16(std::string& out, uint16_t v) {
  out += char(v & 0xff);
  out += char(v >> 8);
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}

}  // namespace

Result<std::string> encode_bmp_rgba(const RgbaImage& image) {
  constexpr uint32_t kFileHeader = 14;
  constexpr uint32_t kInfoHeader = 108;  // BITMAPV4HEADER
  const uint64_t row = uint64_t(image.width) * 4;
  const uint64_t data = row * image.height;
  // Sides above 0x7fffffff would read back as negative, and a negative height means top-down rows.
  // The last test keeps the total within the 32-bit size field.
  if (image.width == 0 || image.height == 0 || image.width > 0x7fffffff || image.height > 0x7fffffff ||
      image.pixels.size() != data || data + kFileHeader + kInfoHeader > 0xffffffffull) {
    return failure("image_encode_failed");
  }
  std::string out;
  out.reserve(size_t(kFileHeader + kInfoHeader + data));
  out += "BM";
  put32(out, uint32_t(kFileHeader + kInfoHeader + data));
  put32(out, 0);
  put32(out, kFileHeader + kInfoHeader);
  put32(out, kInfoHeader);
  put32(out, image.width);
  put32(out, image.height);  // positive: bottom-up rows
  put16(out, 1);
  put16(out, 32);
  put32(out, 3);  // BI_BITFIELDS
  put32(out, uint32_t(data));
  put32(out, 2835);  // 72 dpi
  put32(out, 2835);
  put32(out, 0);
  put32(out, 0);
  // Red, green, blue and alpha masks, matching the B, G, R, A byte order written below. Four-byte
  // pixels need no row padding.
  put32(out, 0x00ff0000);
  put32(out, 0x0000ff00);
  put32(out, 0x000000ff);
  put32(out, 0xff000000);
  put32(out, 0x73524742);  // LCS_sRGB
  out.append(36 + 12, '\0');  // endpoints and gamma, unused for sRGB
  for (uint32_t y = image.height; y-- > 0;) {
    const uint8_t* p = image.pixels.data() + uint64_t(y) * row;
    for (uint32_t x = 0; x < image.width; ++x, p += 4) {
      out += char(p[2]);
      out += char(p[1]);
      out += char(p[0]);
      out += char(p[3]);
    }
  }
  return out;
}

}  // namespace kelvo::previews
