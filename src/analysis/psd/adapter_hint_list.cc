/*
 * Turns a layer analysis into a flat list of JSON operations, each carrying a display label
 * besides its raw values. adapter_hint_list analyses the file and passes the result to
 * adapter_hint_objects, which starts each object from the same common fields and adds the ones its
 * kind needs. Labels are for showing only; adapter_hints_from_operations rebuilds an analysis from
 * the raw fields, so field names and the rules for leaving one out must match on both sides.
 */
#include "analysis/psd/adapter_hint_list.h"

#include <algorithm>
#include <cmath>

#include "base/json_object_list.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kelvo::analysis::psd {
namespace {

nlohmann::json common(std::string_view op_type, std::string_view adapter_type, std::string label) {
  return {{"schema", 1},
          {"opType", op_type},
          {"source", "psd_adapter"},
          {"adapterType", adapter_type},
          {"label", std::move(label)}};
}

// The 64-bit number equal to the 32-bit value; null when it is not finite.
nlohmann::json widened(float v) {
  // The reader accepts only numbers for bounds, so a layer written with a null here is dropped
  // when the list is read back.
  if (!std::isfinite(v)) return nullptr;
  // Widening is exact, so narrowing the stored number again gives the same float.
  return double(v);
}

nlohmann::json layer_object(const PsdLayerHint& layer, std::string_view adapter_type) {
  nlohmann::json op = common("layer_object_hint", adapter_type,
                             "change:" + std::string(layer_kind_word(layer.kind)) + " · " + layer.layer_label);
  op["layerId"] = layer.layer_id;
  op["layerName"] = layer.layer_name;
  op["layerLabel"] = layer.layer_label;
  op["groupPath"] = layer.group_path;
  op["stackIndex"] = layer.stack_index;
  op["kind"] = layer.kind;
  op["x"] = widened(layer.bounds.x);
  op["y"] = widened(layer.bounds.y);
  op["width"] = widened(layer.bounds.width);
  op["height"] = widened(layer.bounds.height);
  op["coveragePct"] = layer.coverage_pct;
  // Written as null when unknown; the reader takes anything but a string as no colour.
  op["colorHex"] = layer.color_hex ? nlohmann::json(*layer.color_hex) : nlohmann::json(nullptr);
  // Full opacity is left out, and the reader likewise keeps only values below 100, so 100 and
  // unknown look the same after a round trip.
  if (layer.opacity_pct && *layer.opacity_pct != 100) op["opacityPct"] = *layer.opacity_pct;
  if (layer.blend_mode) op["blendMode"] = *layer.blend_mode;
  // The flags are written only when true; the reader takes a missing one as false.
  if (layer.has_effects) op["hasEffects"] = true;
  if (layer.has_mask) op["hasMask"] = true;
  return op;
}

}  // namespace

std::string_view layer_kind_word(std::string_view kind) {
  const std::string k = ascii_lower(trim_unicode_whitespace(kind));
  if (k == "text") return "텍스트";
  if (k == "adjustment") return "조정";
  if (k == "shape") return "도형";
  if (k == "asset") return "에셋";
  if (k == "group") return "그룹";
  return "레이어";
}

std::vector<nlohmann::json> adapter_hint_objects(const PsdLayerAnalysis& analysis) {
  const std::string& type = analysis.adapter_type;
  std::vector<nlohmann::json> list;
  // Written even for an analysis with no content, so that the list still reads back as a
  // recognised, empty analysis.
  list.push_back(common("layered_document_hint", type, "semantic:PSD 어댑터"));
  for (const std::string& text : analysis.text_snippets) {
    nlohmann::json op = common("text_snippet_hint", type, "change:텍스트 · " + text);
    // The full text goes into its own field because the reader ignores the label.
    op["text"] = text;
    list.push_back(std::move(op));
  }
  for (const std::string& font : analysis.fonts) {
    nlohmann::json op = common("font_face_hint", type, "intent:폰트 · " + font);
    op["font"] = font;
    list.push_back(std::move(op));
  }
  for (const std::string& path : analysis.linked_assets) {
    nlohmann::json op = common("linked_asset_hint", type, "change:링크 에셋 · " + linked_asset_display_path(path));
    op["path"] = path;
    list.push_back(std::move(op));
  }
  for (const PsdLayerHint& layer : analysis.layers) list.push_back(layer_object(layer, type));
  // Turning none into an empty list here leaves adapter_hint_list with none only for a failed
  // analysis.
  return json_object_list_bounded(std::move(list)).value_or(std::vector<nlohmann::json>{});
}

std::optional<std::vector<nlohmann::json>> adapter_hint_list(
    std::string_view file_name, std::string_view bytes, const std::optional<std::vector<std::string>>& fonts,
    const std::optional<std::vector<std::string>>& linked_assets) {
  auto analysis = analyze_psd_layers(file_name, bytes, fonts, linked_assets);
  if (!analysis) return std::nullopt;
  return adapter_hint_objects(*analysis);
}

std::string linked_asset_display_path(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  // Blanks and slashes at both ends, also when they alternate (" // / " is empty).
  std::string_view r = slashed;
  // Stripping slashes can expose blanks and the other way round, so this repeats until nothing
  // changes.
  for (std::string_view before; before != r;) {
    before = r;
    r = trim_unicode_whitespace(r);
    while (!r.empty() && r.front() == '/') r.remove_prefix(1);
    while (!r.empty() && r.back() == '/') r.remove_suffix(1);
  }
  if (r.empty()) return {};
  std::vector<std::string_view> pieces;
  // Empty pieces between doubled slashes are skipped. Without a further slash find gives npos,
  // which min turns into the end, and the next `at` lies past it and ends the loop.
  for (size_t at = 0; at <= r.size();) {
    const size_t slash = std::min(r.find('/', at), r.size());
    if (slash > at) pieces.push_back(r.substr(at, slash - at));
    at = slash + 1;
  }
  if (!pieces.empty() && pieces.front().size() == 2 && pieces.front()[1] == ':') pieces.erase(pieces.begin());
  // "C:\work\shop\img\hero.png" loses its drive, has four pieces left and shows
  // "shop/img/hero.png"; "a/b/c.png" has exactly three and shows "b/c.png".
  const size_t keep = std::min(pieces.size(), pieces.size() > 3 ? size_t(3) : size_t(2));
  // Happens only when the drive was the sole piece: "C:\" is shown as "C:".
  if (keep == 0) return std::string(r);
  std::string out;
  for (size_t i = pieces.size() - keep; i < pieces.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out += pieces[i];
  }
  return out;
}

}  // namespace kelvo::analysis::psd
