// The picture of a Photoshop document drawn from its layers, on arbitrary bytes (a
// user's document saved without a composite): a PNG or one of the composer's codes,
// never a crash, a hang or an allocation beyond the preview's canvas.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "analysis/psd/psd_byte_source.h"
#include "previews/psd_layer_composer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvo;
  analysis::psd::PsdMemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
  static const std::set<std::string> kCodes = {
      "psd_not_photoshop", "psd_unsupported",     "psd_no_layers",   "psd_layers_not_composed", "psd_truncated",
      "psd_bad_layer_record", "psd_bad_rle",      "psd_compose_budget", "psd_too_large",        "png_encode_failed"};
  for (uint32_t max_px : {64u, 5u}) {
    const auto png = previews::compose_psd_layers(source, max_px);
    if (png.ok() ? png->empty() : kCodes.count(png.error()) == 0) std::abort();
  }
  return 0;
}
