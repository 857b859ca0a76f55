/*
 * Rebuilds a layer analysis from stored hint operations, whose fields may be missing or of the
 * wrong type. adapter_hints_from_operations sorts the operations by opType, gathers texts, fonts
 * and asset paths, and has layer_from check each layer; a layer it refuses is dropped without
 * failing the rest. The small member readers return null or none instead of throwing, so each
 * field can fall back to a default or reject its layer. Sorting and removal of duplicates come
 * last, once everything is gathered.
 */
#include "analysis/psd/adapter_hint_operations.h"

#include <cmath>

#include "base/text.h"
#include "base/utf8.h"

namespace kelvo::analysis::psd {
namespace {

std::string trimmed_lower(std::string_view text) { return ascii_lower(trim_unicode_whitespace(text)); }

// The pointer refers into `object` and is valid only while that object lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A non-negative integer written without fraction or exponent.
std::optional<uint64_t> non_negative_integer(const nlohmann::json* v) {
  if (v == nullptr) return std::nullopt;
  // The JSON parser stores non-negative integers as unsigned, but a value built in code from a
  // signed type stays signed, hence the second test. 3.0 is a floating-point number and is
  // refused.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return uint64_t(v->get<int64_t>());
  return std::nullopt;
}

std::optional<float> finite_float(const nlohmann::json* v, bool positive) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  const float f = float(d);
  // Checked after narrowing: 1e39 is finite as a double but becomes infinity as a float.
  if (!std::isfinite(f)) return std::nullopt;
  // 2^-150 is half the smallest positive float, and anything up to it rounds to zero. Testing the
  // double against it therefore guarantees that the returned float is above zero; negative values
  // fail as well.
  if (positive && !(d > std::ldexp(1.0, -150))) return std::nullopt;
  return f;
}

// None when the name is blank or any of the four bounds is unusable; every other field has a
// fallback. Group path and coverage must be set before the id, because the fallback id is built
// from them.
std::optional<PsdLayerHint> layer_from(const nlohmann::json& op, uint64_t read_so_far) {
  PsdLayerHint layer;
  const auto name = string_member(op, "layerName");
  if (!name) return std::nullopt;
  layer.layer_name = std::string(trim_unicode_whitespace(*name));
  if (layer.layer_name.empty()) return std::nullopt;
  const auto kind = string_member(op, "kind");
  layer.kind = kind ? std::string(trim_unicode_whitespace(*kind)) : std::string();
  if (layer.kind.empty()) layer.kind = "layer";
  const auto x = finite_float(member(op, "x"), false);
  const auto y = finite_float(member(op, "y"), false);
  const auto w = finite_float(member(op, "width"), true);
  const auto h = finite_float(member(op, "height"), true);
  // Width and height were read as strictly positive, so an empty layer is refused here too.
  if (!x || !y || !w || !h) return std::nullopt;
  layer.bounds = {*x, *y, *w, *h};
  const auto label = string_member(op, "layerLabel");
  layer.layer_label = label ? std::string(trim_unicode_whitespace(*label)) : std::string();
  if (layer.layer_label.empty()) layer.layer_label = layer.layer_name;
  if (const auto coverage = non_negative_integer(member(op, "coveragePct"))) {
    // A stored percentage above 100 is cut to 100.
    layer.coverage_pct = uint32_t(std::min<uint64_t>(*coverage, 100));
  } else {
    // Without a stored value the percentage comes from the area: 0.5 by 0.25 gives 12.5, rounded
    // to 13.
    const float c = std::round(*w * *h * 100.0f);
    // Converting a float outside the range of uint32_t is undefined, so such values are settled
    // before the cast.
    const uint32_t computed = std::isnan(c) || c <= 0 ? 0 : c >= 4294967296.0f ? UINT32_MAX : uint32_t(c);
    // A tiny layer such as 0.01 by 0.01 rounds to 0 and is raised to 1.
    layer.coverage_pct = std::max<uint32_t>(computed, 1);
  }
  if (const nlohmann::json* path = member(op, "groupPath"); path != nullptr && path->is_array()) {
    layer.group_path = json_string_values_collect(*path);
  }
  const auto id = string_member(op, "layerId");
  const std::string_view trimmed_id = id ? trim_unicode_whitespace(*id) : std::string_view();
  // trimmed_id views the local `id`, so it is copied into the layer here.
  layer.layer_id = !trimmed_id.empty() ? std::string(trimmed_id)
                                       : psd_layer_fallback_id(layer.group_path, layer.layer_name, layer.kind,
                                                               layer.coverage_pct);
  // Without a stored index the layer takes the number of layers accepted before it, which keeps
  // the order of the operations.
  layer.stack_index = non_negative_integer(member(op, "stackIndex")).value_or(read_so_far);
  if (const auto colour = string_member(op, "colorHex")) layer.color_hex = normalize_color_hex(*colour);
  // 0 is kept as a real value, while 100 and above leave the opacity unset.
  if (const auto opacity = non_negative_integer(member(op, "opacityPct")); opacity && *opacity < 100) {
    layer.opacity_pct = uint32_t(*opacity);
  }
  if (const auto blend = string_member(op, "blendMode")) layer.blend_mode = normalize_blend_mode(*blend);
  const nlohmann::json* effects = member(op, "hasEffects");
  // Only a JSON true counts; 1 or "true" reads as false.
  layer.has_effects = effects != nullptr && effects->is_boolean() && effects->get<bool>();
  const nlohmann::json* mask = member(op, "hasMask");
  layer.has_mask = mask != nullptr && mask->is_boolean() && mask->get<bool>();
  return layer;
}

}  // namespace

std::vector<std::string> json_string_values_collect(const nlohmann::json& values) {
  std::vector<std::string> out;
  if (!values.is_array()) return out;
  for (const nlohmann::json& v : values) {
    // The limit counts kept strings, so blanks and values of other types do not use it up.
    if (out.size() >= kPsdGroupPathMax) break;
    if (!v.is_string()) continue;
    const std::string_view trimmed = trim_unicode_whitespace(v.get_ref<const std::string&>());
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::string psd_layer_fallback_id(const std::vector<std::string>& group_path, std::string_view layer_name,
                                  std::string_view kind, uint32_t coverage_pct) {
  std::string path;
  for (size_t i = 0; i < group_path.size(); ++i) {
    if (i > 0) path.push_back('/');
    path += group_path[i];
  }
  // Group "Hero", name "Title", kind "text" and 12 percent give "Hero|title|text|12". Only the
  // name is lower-cased, and a change in any of the four parts changes the text the id is made
  // from.
  return psd_layer_id(path + "|" + ascii_lower(layer_name) + "|" + std::string(kind) + "|" +
                      std::to_string(coverage_pct));
}

std::optional<std::string> normalize_color_hex(std::string_view text) {
  const std::string_view t = trim_unicode_whitespace(text);
  // Only the long form passes: "#FFAA00" becomes "#ffaa00", while "#fff" is refused. The single
  // case lets colours be compared as plain strings.
  if (t.size() != 7 || t[0] != '#') return std::nullopt;
  for (char c : t.substr(1)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  return ascii_lower(t);
}

std::optional<PsdLayerAnalysis> adapter_hints_from_operations(std::string_view file_name,
                                                              const std::vector<nlohmann::json>& operations) {
  if (!is_psd_adapter_file(file_name)) return std::nullopt;
  PsdLayerAnalysis analysis;
  analysis.adapter_type = psd_document_format(file_name);
  std::vector<std::string> snippets, fonts, assets;
  // Tells a list with no usable hint, which gives none, from one that describes an empty document.
  bool recognised = false;
  for (const nlohmann::json& op : operations) {
    const auto op_type_text = string_member(op, "opType");
    const std::string op_type = op_type_text ? trimmed_lower(*op_type_text) : std::string();
    // An operation that names another adapter type is skipped; one that names none is accepted.
    if (const auto adapter = string_member(op, "adapterType"); adapter && trimmed_lower(*adapter) != analysis.adapter_type) {
      continue;
    }
    if (op_type == "layered_document_hint") {
      recognised = true;
    } else if (op_type == "text_snippet_hint") {
      // Without a string in its field the operation adds nothing and does not count as recognised
      // either.
      if (auto text = string_member(op, "text")) {
        snippets.push_back(std::move(*text));
        recognised = true;
      }
    } else if (op_type == "font_face_hint") {
      if (auto font = string_member(op, "font")) {
        fonts.push_back(std::move(*font));
        recognised = true;
      }
    } else if (op_type == "linked_asset_hint") {
      if (auto path = string_member(op, "path")) {
        assets.push_back(std::move(*path));
        recognised = true;
      }
    } else if (op_type == "layer_object_hint") {
      // The count passed in covers accepted layers only, so a refused one leaves no gap in the
      // fallback indexes.
      if (auto layer = layer_from(op, analysis.layers.size())) {
        analysis.layers.push_back(std::move(*layer));
        recognised = true;
      }
    }
  }
  if (!recognised) return std::nullopt;
  // Done after the loop because the fallback indexes depend on the order in which the layers were
  // read.
  sort_psd_layer_hints(analysis.layers);
  analysis.text_snippets = trimmed_unique_strings(snippets);
  analysis.fonts = trimmed_unique_strings(fonts);
  analysis.linked_assets = trimmed_unique_strings(assets);
  return analysis;
}

}  // namespace kelvo::analysis::psd
