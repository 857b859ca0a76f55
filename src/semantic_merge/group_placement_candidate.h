// One group that holds picked layers, to be placed by the host plug-in as the source
// version has it: its path, rectangle and coverage, and the items beside it among its
// parent's children. It has no name of its own: the operation built from it takes the
// last entry of its path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/psd/merge_hint_records.h"

namespace kelvo::semantic_merge {

struct GroupPlacementCandidate {
  std::optional<uint64_t> selection_run_id;
  std::vector<std::string> group_path;  // outermost first, the group itself last
  std::optional<analysis::psd::AdapterLayerBounds> group_bounds;
  std::optional<uint32_t> group_coverage_pct;
  std::optional<std::string> prev_sibling_item_type;
  std::optional<std::string> prev_sibling_layer_id;
  std::optional<std::string> prev_sibling_layer_name;
  std::optional<std::string> prev_sibling_layer_label;
  std::optional<std::string> prev_sibling_layer_kind;
  std::optional<analysis::psd::AdapterLayerBounds> prev_sibling_layer_bounds;
  std::optional<uint32_t> prev_sibling_layer_coverage_pct;
  std::vector<std::string> prev_sibling_group_path;
  std::optional<std::string> prev_sibling_group_name;
  std::optional<analysis::psd::AdapterLayerBounds> prev_sibling_group_bounds;
  std::optional<uint32_t> prev_sibling_group_coverage_pct;
  std::vector<analysis::psd::SiblingContextHintItem> prev_sibling_context;
  std::optional<std::string> next_sibling_item_type;
  std::optional<std::string> next_sibling_layer_id;
  std::optional<std::string> next_sibling_layer_name;
  std::optional<std::string> next_sibling_layer_label;
  std::optional<std::string> next_sibling_layer_kind;
  std::optional<analysis::psd::AdapterLayerBounds> next_sibling_layer_bounds;
  std::optional<uint32_t> next_sibling_layer_coverage_pct;
  std::vector<std::string> next_sibling_group_path;
  std::optional<std::string> next_sibling_group_name;
  std::optional<analysis::psd::AdapterLayerBounds> next_sibling_group_bounds;
  std::optional<uint32_t> next_sibling_group_coverage_pct;
  std::vector<analysis::psd::SiblingContextHintItem> next_sibling_context;
  bool operator==(const GroupPlacementCandidate&) const = default;
};

}  // namespace kelvo::semantic_merge
