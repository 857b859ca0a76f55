// Windows bitmaps (BMP) decoded in memory by our own small reader: the info headers of
// 40 bytes and longer (V4, V5) and the old 12-byte core header; 1, 4 and 8 bits with a
// palette, 16 bits (5-5-5 or bit fields), 24 bits, 32 bits (plain or bit fields);
// bottom-up and top-down rows. Compressed bitmaps (RLE, embedded JPEG or PNG) are
// refused. Every read is checked against the bytes given.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "previews/png_codec.h"

namespace kelvo::previews {

// True when `bytes` begin with the bitmap signature "BM".
bool looks_like_bmp(std::string_view bytes);

// The picture of `bmp` as 8-bit RGBA (opaque unless 32-bit bit fields name an alpha
// mask). Errors: "image_decode_failed" (not a bitmap this reader knows, or a header,
// palette or pixel array running past the bytes), "image_too_large" (more than
// `max_pixels` pixels).
Result<RgbaImage> decode_bmp_rgba(std::string_view bmp, uint64_t max_pixels);

}  // namespace kelvo::previews
