#include "semantic_merge/layer_selection_input.h"

#include <array>

#include "base/json.h"

namespace kelvo::semantic_merge {
namespace {

constexpr std::array<std::string_view, kLayerSelectionInputFieldCount> kKeys = {
    "layerId",
    "label",
    "layerName",
    "groupPath",
    "stackIndex",
    "prevSiblingLayerId",
    "prevSiblingLayerName",
    "prevSiblingLayerLabel",
    "prevSiblingLayerKind",
    "prevSiblingLayerBounds",
    "prevSiblingLayerCoveragePct",
    "nextSiblingLayerId",
    "nextSiblingLayerName",
    "nextSiblingLayerLabel",
    "nextSiblingLayerKind",
    "nextSiblingLayerBounds",
    "nextSiblingLayerCoveragePct",
    "prevSiblingContext",
    "nextSiblingContext",
    "selectionRunId",
    "kind",
    "bounds",
    "coveragePct",
};

void put_key(std::string& out, LayerSelectionInputField field) {
  if (field != LayerSelectionInputField::layer_id) out += ',';
  out += '"';
  out += layer_selection_input_key(field);
  out += "\":";
}

void put_text(std::string& out, const std::string& text) { out += nlohmann::json(text).dump(); }

void put_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    put_text(out, *text);
  } else {
    out += "null";
  }
}

template <class N>
void put_number(std::string& out, const std::optional<N>& n) {
  out += n ? std::to_string(*n) : std::string("null");
}

void put_bounds(std::string& out, const std::optional<AdapterLayerBounds>& bounds) {
  out += bounds ? analysis::psd::adapter_layer_bounds_text(*bounds) : std::string("null");
}

void put_context(std::string& out, const std::vector<SiblingContextHintItem>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += analysis::psd::sibling_context_hint_item_text(items[i]);
  }
  out += ']';
}

}  // namespace

std::string_view layer_selection_input_key(LayerSelectionInputField field) {
  const auto i = static_cast<size_t>(field);
  return i < kKeys.size() ? kKeys[i] : std::string_view();
}

LayerSelectionInputField layer_selection_input_field(std::string_view key) {
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return static_cast<LayerSelectionInputField>(i);
  }
  return LayerSelectionInputField::skip;
}

bool serialize_layer_selection_input(const MergeSemanticLayerSelectionInput& c, std::string& whole) {
  using F = LayerSelectionInputField;
  std::string out = "{";
  try {
  put_key(out, F::layer_id), put_text(out, c.layer_id);
  put_key(out, F::label), put_text(out, c.label);
  put_key(out, F::layer_name), put_text(out, c.layer_name);
  put_key(out, F::group_path), out += nlohmann::json(c.group_path).dump();
  put_key(out, F::stack_index), put_number(out, c.stack_index);
  put_key(out, F::prev_sibling_layer_id), put_text(out, c.prev_sibling_layer_id);
  put_key(out, F::prev_sibling_layer_name), put_text(out, c.prev_sibling_layer_name);
  put_key(out, F::prev_sibling_layer_label), put_text(out, c.prev_sibling_layer_label);
  put_key(out, F::prev_sibling_layer_kind), put_text(out, c.prev_sibling_layer_kind);
  put_key(out, F::prev_sibling_layer_bounds), put_bounds(out, c.prev_sibling_layer_bounds);
  put_key(out, F::prev_sibling_layer_coverage_pct), put_number(out, c.prev_sibling_layer_coverage_pct);
  put_key(out, F::next_sibling_layer_id), put_text(out, c.next_sibling_layer_id);
  put_key(out, F::next_sibling_layer_name), put_text(out, c.next_sibling_layer_name);
  put_key(out, F::next_sibling_layer_label), put_text(out, c.next_sibling_layer_label);
  put_key(out, F::next_sibling_layer_kind), put_text(out, c.next_sibling_layer_kind);
  put_key(out, F::next_sibling_layer_bounds), put_bounds(out, c.next_sibling_layer_bounds);
  put_key(out, F::next_sibling_layer_coverage_pct), put_number(out, c.next_sibling_layer_coverage_pct);
  put_key(out, F::prev_sibling_context), put_context(out, c.prev_sibling_context);
  put_key(out, F::next_sibling_context), put_context(out, c.next_sibling_context);
  put_key(out, F::selection_run_id), put_number(out, c.selection_run_id);
  put_key(out, F::kind), put_text(out, c.kind);
  put_key(out, F::bounds), put_bounds(out, c.bounds);
  put_key(out, F::coverage_pct), put_number(out, c.coverage_pct);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  out += '}';
  whole += out;
  return true;
}

std::optional<std::string> layer_selection_inputs_text(const std::vector<MergeSemanticLayerSelectionInput>& inputs) {
  std::string out = "[";
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (i) out += ',';
    if (!serialize_layer_selection_input(inputs[i], out)) return std::nullopt;
  }
  out += ']';
  return out;
}

}  // namespace kelvo::semantic_merge
