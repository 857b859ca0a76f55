// The semantic operations that carry a merge's picked layers ("merge_layer_selection")
// and the groups that hold them ("merge_group_placement"), and their reading back into
// the records the host plug-in receives. Operation objects are free-form JSON (keys in
// ascending byte order, a single-precision number widened exactly, a non-finite one
// null). Nothing here reads a document or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "semantic_merge/group_placement_candidate.h"
#include "semantic_merge/layer_selection_input.h"

namespace kelvo::semantic_merge {

// How many candidates and groups one merge turns into operations at most.
inline constexpr size_t kLayerSelectionOpsMax = 12;
inline constexpr size_t kGroupPlacementOpsMax = 24;
// Entries a cleaned group path keeps.
inline constexpr size_t kCleanGroupPathMax = 12;

// A layer selection as the host plug-in receives it.
struct HostLayerSelection {
  std::string layer_id;    // never empty
  std::string layer_name;  // never empty
  std::string layer_label; // never empty
  std::vector<std::string> group_path;  // at most 12
  uint64_t stack_index = 0;
  std::optional<std::string> prev_sibling_layer_id;
  std::optional<std::string> prev_sibling_layer_name;
  std::optional<std::string> prev_sibling_layer_label;
  std::optional<std::string> prev_sibling_layer_kind;
  std::optional<AdapterLayerBounds> prev_sibling_layer_bounds;
  std::optional<uint32_t> prev_sibling_layer_coverage_pct;  // at most 100
  std::vector<SiblingContextHintItem> prev_sibling_context;
  std::optional<std::string> next_sibling_layer_id;
  std::optional<std::string> next_sibling_layer_name;
  std::optional<std::string> next_sibling_layer_label;
  std::optional<std::string> next_sibling_layer_kind;
  std::optional<AdapterLayerBounds> next_sibling_layer_bounds;
  std::optional<uint32_t> next_sibling_layer_coverage_pct;  // at most 100
  std::vector<SiblingContextHintItem> next_sibling_context;
  std::optional<uint64_t> selection_run_id;
  std::string kind;  // never empty
  std::optional<AdapterLayerBounds> bounds;
  uint32_t coverage_pct = 0;  // at most 100
  bool operator==(const HostLayerSelection&) const = default;
};

// A group placement as the host plug-in receives it.
struct HostGroupPlacement {
  std::vector<std::string> group_path;  // 1 to 12 entries
  std::string group_name;               // never empty
  std::optional<AdapterLayerBounds> group_bounds;
  std::optional<uint32_t> group_coverage_pct;
  std::optional<std::string> prev_sibling_item_type;
  std::optional<std::string> prev_sibling_layer_id;
  std::optional<std::string> prev_sibling_layer_name;
  std::optional<std::string> prev_sibling_layer_label;
  std::optional<std::string> prev_sibling_layer_kind;
  std::optional<AdapterLayerBounds> prev_sibling_layer_bounds;
  std::optional<uint32_t> prev_sibling_layer_coverage_pct;
  std::vector<std::string> prev_sibling_group_path;  // at most 12
  std::optional<std::string> prev_sibling_group_name;
  std::optional<AdapterLayerBounds> prev_sibling_group_bounds;
  std::optional<uint32_t> prev_sibling_group_coverage_pct;
  std::vector<SiblingContextHintItem> prev_sibling_context;
  std::optional<std::string> next_sibling_item_type;
  std::optional<std::string> next_sibling_layer_id;
  std::optional<std::string> next_sibling_layer_name;
  std::optional<std::string> next_sibling_layer_label;
  std::optional<std::string> next_sibling_layer_kind;
  std::optional<AdapterLayerBounds> next_sibling_layer_bounds;
  std::optional<uint32_t> next_sibling_layer_coverage_pct;
  std::vector<std::string> next_sibling_group_path;  // at most 12
  std::optional<std::string> next_sibling_group_name;
  std::optional<AdapterLayerBounds> next_sibling_group_bounds;
  std::optional<uint32_t> next_sibling_group_coverage_pct;
  std::vector<SiblingContextHintItem> next_sibling_context;
  std::optional<uint64_t> selection_run_id;
  bool operator==(const HostGroupPlacement&) const = default;
};

// Appends one "merge_layer_selection" object (28 keys) for each of the first 12
// candidates whose trimmed layerId and label are both non-empty (the 13th and later
// are never looked at, whatever the first 12 gave). Never fails.
void build_layer_selection_ops(std::vector<nlohmann::json>& ops,
                               const std::vector<MergeSemanticLayerSelectionInput>& candidates);

// Appends one "merge_group_placement" object (34 keys) for each of the first 24
// candidates whose cleaned group path is not empty. Never fails.
void build_group_placement_ops(std::vector<nlohmann::json>& ops, const std::vector<GroupPlacementCandidate>& groups);

// The host record of a stored "merge_layer_selection" object (opType compared exactly);
// none for another value or one without a layer id or label.
std::optional<HostLayerSelection> parse_layer_selection_op(const nlohmann::json& op);

// The same for "merge_group_placement"; none without a group path.
std::optional<HostGroupPlacement> parse_group_placement_op(const nlohmann::json& op);

// The records as the host reply writes them: every field under its own key, absent
// values null.
nlohmann::json host_layer_selection_value(const HostLayerSelection& selection);
nlohmann::json host_group_placement_value(const HostGroupPlacement& placement);

// The host records of every operation of `ops` the readers accept, in list order.
std::vector<HostLayerSelection> host_layer_selections(const std::vector<nlohmann::json>& ops);
std::vector<HostGroupPlacement> host_group_placements(const std::vector<nlohmann::json>& ops);

// Trimmed of Unicode white space, entries then empty dropped, the first 12 kept.
std::vector<std::string> clean_group_path(const std::vector<std::string>& path);

}  // namespace kelvo::semantic_merge
