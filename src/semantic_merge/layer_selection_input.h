// One layer the user picked for a semantic merge, as the merge commands receive it,
// with its neighbours in the layer stack. Texts and lists are held exactly as they
// arrived; cleaning happens where operations are built from the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/psd/merge_hint_records.h"
#include "base/json.h"
#include "base/result.h"

namespace kelvo::semantic_merge {

using analysis::psd::AdapterLayerBounds;
using analysis::psd::SiblingContextHintItem;

struct MergeSemanticLayerSelectionInput {
  std::string layer_id;
  std::string label;
  std::optional<std::string> layer_name;
  std::vector<std::string> group_path;  // outermost group first
  std::optional<uint64_t> stack_index;
  std::optional<std::string> prev_sibling_layer_id;
  std::optional<std::string> prev_sibling_layer_name;
  std::optional<std::string> prev_sibling_layer_label;
  std::optional<std::string> prev_sibling_layer_kind;
  std::optional<AdapterLayerBounds> prev_sibling_layer_bounds;
  std::optional<uint32_t> prev_sibling_layer_coverage_pct;
  std::optional<std::string> next_sibling_layer_id;
  std::optional<std::string> next_sibling_layer_name;
  std::optional<std::string> next_sibling_layer_label;
  std::optional<std::string> next_sibling_layer_kind;
  std::optional<AdapterLayerBounds> next_sibling_layer_bounds;
  std::optional<uint32_t> next_sibling_layer_coverage_pct;
  std::vector<SiblingContextHintItem> prev_sibling_context;
  std::vector<SiblingContextHintItem> next_sibling_context;
  std::optional<uint64_t> selection_run_id;
  std::string kind;
  std::optional<AdapterLayerBounds> bounds;
  std::optional<uint32_t> coverage_pct;
  bool operator==(const MergeSemanticLayerSelectionInput&) const = default;
};

// The record's fields in declaration order (the order of its array form and of its
// written form); `skip` marks a key that names none.
enum class LayerSelectionInputField : uint8_t {
  layer_id,
  label,
  layer_name,
  group_path,
  stack_index,
  prev_sibling_layer_id,
  prev_sibling_layer_name,
  prev_sibling_layer_label,
  prev_sibling_layer_kind,
  prev_sibling_layer_bounds,
  prev_sibling_layer_coverage_pct,
  next_sibling_layer_id,
  next_sibling_layer_name,
  next_sibling_layer_label,
  next_sibling_layer_kind,
  next_sibling_layer_bounds,
  next_sibling_layer_coverage_pct,
  prev_sibling_context,
  next_sibling_context,
  selection_run_id,
  kind,
  bounds,
  coverage_pct,
  skip,
};

inline constexpr size_t kLayerSelectionInputFieldCount = 23;

// The JSON key of a field ("layerId" … "coveragePct"); empty for `skip`.
std::string_view layer_selection_input_key(LayerSelectionInputField field);

// The field `key` names: exact, case-sensitive, no aliases; `skip` for any other key.
LayerSelectionInputField layer_selection_input_field(std::string_view key);

// Appends the record's compact JSON form to `out`: one object with all 23 keys in
// declaration order, values as held, absent ones null, rectangles as {"x","y","width",
// "height"} in shortest single-precision form and context items with their eleven
// keys in declaration order. False, and `out` unchanged, when a text is not UTF-8 and
// so cannot be written.
bool serialize_layer_selection_input(const MergeSemanticLayerSelectionInput& input, std::string& out);

// The list as a compact JSON array of such objects; none when a record cannot be
// written.
std::optional<std::string> layer_selection_inputs_text(const std::vector<MergeSemanticLayerSelectionInput>& inputs);

// Reads one record from a JSON object (keys by layer_selection_input_field, others
// skipped) or an array of the 23 values in declaration order. Texts are taken as they
// are; an optional value may be null; groupPath and the two context lists may be
// absent (empty) but not null; stackIndex and selectionRunId are integers from 0 to
// 2^64-1, the coverages from 0 to 2^32-1 (a fraction, 50.0 too, is a type error);
// rectangles are objects or arrays of four numbers. A missing layerId, label or kind
// fails with "missing field `kind`"; every failure is the reader's message.
Result<MergeSemanticLayerSelectionInput> read_layer_selection_input(const nlohmann::json& value);

// The "semanticLayerCandidates" argument: null gives none, else an array of records;
// the first element that fails fails the whole list with its message.
Result<std::optional<std::vector<MergeSemanticLayerSelectionInput>>> read_layer_selection_inputs(
    const nlohmann::json& value);

}  // namespace kelvo::semantic_merge
