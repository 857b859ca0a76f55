// The layer-and-mask reader and the layer analysis of Photoshop documents on arbitrary
// bytes (a user's document): the reading ends in one of its codes with records within
// its bounds, and the analysis keeps its caps, its order and valid UTF-8 texts.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "analysis/psd/adapter_hint_list.h"
#include "analysis/psd/psd_byte_source.h"
#include "analysis/psd/psd_layer_analysis.h"
#include "analysis/psd/psd_layer_records.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvo::analysis::psd;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  PsdMemorySource source(bytes);
  const PsdLayerReading reading = read_psd_layers(source);
  static const std::set<std::string> kCodes = {"",           "psd_not_photoshop",    "psd_unsupported",
                                               "psd_truncated", "psd_bad_layer_record", "psd_bad_rle"};
  if (kCodes.count(reading.code) == 0) std::abort();
  if (reading.records.size() > kPsdMaxLayerRecords) std::abort();
  for (const PsdLayerRecord& record : reading.records) {
    if (!kelvo::is_valid_utf8(record.name)) std::abort();
    if (record.opacity < 0 || record.opacity > 1) std::abort();
  }
  const auto analysis = analyze_psd_layers("fuzz.psd", bytes, std::nullopt, std::nullopt);
  if (!analysis || analysis->layers.size() > kPsdAnalysisLayersMax) std::abort();
  for (const PsdLayerHint& layer : analysis->layers) {
    if (layer.layer_name.empty() || !kelvo::is_valid_utf8(layer.layer_label)) std::abort();
    if (layer.coverage_pct < 1 || layer.group_path.size() > kPsdGroupPathMax) std::abort();
    if (!(layer.bounds.x >= 0 && layer.bounds.y >= 0 && layer.bounds.x + layer.bounds.width <= 1.0001f &&
          layer.bounds.y + layer.bounds.height <= 1.0001f)) {
      std::abort();
    }
  }
  (void)adapter_hint_objects(*analysis);
  return 0;
}
