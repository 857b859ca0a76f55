// The embedded Photoshop thumbnail on arbitrary bytes (a user's document): the header
// and image resources are walked (also for the version info's word on the composite),
// the JPEG decoded and the picture made a PNG. A PNG
// it makes must decode again, no larger than asked; the same bytes also go through
// the PNG decoder itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "previews/png_codec.h"
#include "previews/psd_embedded_thumbnail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvo::previews;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)psd_header_canvas_size(bytes);
  (void)psd_has_real_merged_data(bytes);
  (void)decode_png_rgba(bytes);
  constexpr uint32_t kSide = 64;
  auto png = psd_thumbnail_png(bytes, kSide);
  if (!png.ok()) return 0;
  auto decoded = decode_png_rgba(*png);
  if (!decoded || decoded->width == 0 || decoded->height == 0 || decoded->width > kSide || decoded->height > kSide) {
    std::abort();
  }
  return 0;
}
