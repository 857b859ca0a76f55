/*
 * Turns the bytes of a Windows bitmap into 8-bit RGBA with the top row first. The header is read
 * first and settles size, depth, palette entry size and channel masks, and every size is tested
 * before the pixel loop, which then reads without further checks. Palette pixels go through a
 * table of RGB triples, 24-bit pixels are copied with their bytes swapped, and 16- and 32-bit
 * pixels pass through one MaskChannel per colour.
 */
#include "previews/bmp_decoder.h"

#include <bit>
#include <cstdlib>

namespace kelvo::previews {
namespace {

// The cast through uint8_t keeps a byte of 0x80 or more from being sign-extended where char is
// signed. The caller must have checked that at + 1 lies inside b.
uint32_t u16le(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8;
}
uint32_t u32le(std::string_view b, size_t at) { return u16le(b, at) | u16le(b, at + 2) << 16; }

// One colour channel taken out of a packed pixel by its mask, scaled to 8 bits.
struct MaskChannel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;
  explicit MaskChannel(uint32_t m) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  // Scales with rounding to nearest: mask 0x7c00 gives shift 10 and max 31, so a field of 16
  // becomes (16 * 255 + 15) / 31 = 132 and 31 becomes 255. The product is taken in 64 bits because
  // a wide mask would overflow 32. A channel without a mask yields absent.
  uint8_t take(uint32_t pixel, uint8_t absent) const {
    if (mask == 0 || max == 0) return absent;
    return uint8_t((uint64_t((pixel & mask) >> shift) * 255 + max / 2) / max);
  }
};

}  // namespace

bool looks_like_bmp(std::string_view bytes) { return bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M'; }

Result<RgbaImage> decode_bmp_rgba(std::string_view b, uint64_t max_pixels) {
  const auto bad = [] { return failure("image_decode_failed"); };
  // 26 bytes are the 14-byte file header and the 12-byte core header, the least that the reads up
  // to the core branch need. Longer headers are checked against the size in their own branch.
  if (!looks_like_bmp(b) || b.size() < 26) return bad();
  const uint64_t data_offset = u32le(b, 10);
  const uint32_t header_size = u32le(b, 14);
  int64_t width = 0, height = 0;
  uint32_t bits = 0, compression = 0, palette_count = 0;
  size_t palette_entry = 4;
  uint32_t masks[4] = {0, 0, 0, 0};
  if (header_size == 12) {
    width = u16le(b, 18);
    height = int16_t(u16le(b, 20));
    bits = u16le(b, 24);
    palette_entry = 3;
  } else if (header_size >= 40 && 14 + uint64_t(header_size) <= b.size()) {
    width = int32_t(u32le(b, 18));
    height = int32_t(u32le(b, 22));
    if (u16le(b, 26) != 1) return bad();
    bits = u16le(b, 28);
    compression = u32le(b, 30);
    palette_count = u32le(b, 46);
    if (compression == 3 || compression == 6) {  // bit fields: after the header, or inside V4/V5
      const size_t at = 14 + 40;
      // The masks begin at byte 54 in both layouts. A fourth one, alpha, is read for compression 6
      // or when the header is long enough to hold it.
      const size_t count = compression == 6 || header_size >= 56 ? 4 : 3;
      if (at + count * 4 > b.size()) return bad();
      for (size_t i = 0; i < count; ++i) masks[i] = u32le(b, at + i * 4);
    } else if (compression != 0) {
      return bad();
    }
  } else {
    return bad();
  }
  const bool top_down = height < 0;
  // A negative height marks rows stored from the top. Held in 64 bits, even the lowest 32-bit
  // value can be negated.
  if (top_down) height = -height;
  if (width <= 0 || height <= 0) return bad();
  if (uint64_t(width) * uint64_t(height) > max_pixels) return failure("image_too_large");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return bad();
  if ((compression == 3 || compression == 6) && bits != 16 && bits != 32) return bad();

  // The palette follows the info header.
  std::vector<uint8_t> palette;  // RGB triples
  if (bits <= 8) {
    const uint32_t most = 1u << bits;
    const uint32_t count = palette_count == 0 || palette_count > most ? most : palette_count;
    const uint64_t at = 14 + uint64_t(header_size);
    if (at + uint64_t(count) * palette_entry > b.size()) return bad();
    // The table has room for every index the depth can express, whatever count the file gives, so
    // a pixel naming a missing entry comes out black instead of reading past the end.
    palette.resize(size_t(most) * 3, 0);
    for (uint32_t i = 0; i < count; ++i) {
      const size_t p = size_t(at + i * palette_entry);
      palette[i * 3] = uint8_t(b[p + 2]);
      palette[i * 3 + 1] = uint8_t(b[p + 1]);
      palette[i * 3 + 2] = uint8_t(b[p]);
    }
  }
  if (compression == 0 && bits == 16) masks[0] = 0x7c00, masks[1] = 0x03e0, masks[2] = 0x001f;
  if (compression == 0 && bits == 32) masks[0] = 0xff0000, masks[1] = 0xff00, masks[2] = 0xff;
  const MaskChannel red(masks[0]), green(masks[1]), blue(masks[2]), alpha(masks[3]);

  // Rows are padded to four bytes: 3 pixels of 24 bits are 72 bits, which gives a stride of 12
  // bytes with 9 in use.
  const uint64_t stride = ((uint64_t(width) * bits + 31) / 32) * 4;
  if (data_offset > b.size() || stride * uint64_t(height) > b.size() - data_offset) return bad();

  RgbaImage out;
  out.width = uint32_t(width);
  out.height = uint32_t(height);
  out.pixels.resize(size_t(width) * size_t(height) * 4);
  for (int64_t row = 0; row < height; ++row) {
    const uint8_t* src = reinterpret_cast<const uint8_t*>(b.data()) + data_offset + uint64_t(row) * stride;
    const int64_t y = top_down ? row : height - 1 - row;
    uint8_t* dst = out.pixels.data() + size_t(y) * size_t(width) * 4;
    for (int64_t x = 0; x < width; ++x, dst += 4) {
      if (bits <= 8) {
        const uint64_t bit = uint64_t(x) * bits;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 0 shifts by 4 and x = 1 by
        // 0, both taken from src[0].
        const uint32_t index = (src[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        dst[0] = palette[index * 3], dst[1] = palette[index * 3 + 1], dst[2] = palette[index * 3 + 2], dst[3] = 255;
      } else if (bits == 24) {
        const uint8_t* p = src + x * 3;
        dst[0] = p[2], dst[1] = p[1], dst[2] = p[0], dst[3] = 255;
      } else {
        const uint32_t pixel = bits == 16 ? uint32_t(src[x * 2]) | uint32_t(src[x * 2 + 1]) << 8
                                          : uint32_t(src[x * 4]) | uint32_t(src[x * 4 + 1]) << 8 |
                                                uint32_t(src[x * 4 + 2]) << 16 | uint32_t(src[x * 4 + 3]) << 24;
        dst[0] = red.take(pixel, 0), dst[1] = green.take(pixel, 0), dst[2] = blue.take(pixel, 0);
        dst[3] = alpha.take(pixel, 255);
      }
    }
  }
  return out;
}

}  // namespace kelvo::previews
