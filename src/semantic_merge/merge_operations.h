// The operation list of a prepared semantic merge: one session operation that sums up
// the merge with its label, then one layer selection per usable picked layer and one
// group placement per group to place (selection_operations.h), bounded as every
// stored operation list is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "semantic_merge/group_placement_candidate.h"
#include "semantic_merge/layer_selection_input.h"

namespace kelvo::semantic_merge {

// The session operation ("semantic_merge_session": the two version ids, the save
// mode, the preview region count, the trimmed preset or null, the count of usable
// layers among the first 12 candidates and the summary label), the layer selections
// and the group placements, bounded by json_object_list_bounded; none when nothing
// survives the bound.
std::optional<std::vector<nlohmann::json>> build_semantic_merge_operations(
    std::string_view source_version_id, std::string_view target_version_id, std::string_view save_mode,
    uint32_t preview_region_count, const std::optional<std::string>& selection_preset,
    const std::optional<std::vector<MergeSemanticLayerSelectionInput>>& candidates,
    const std::optional<std::vector<GroupPlacementCandidate>>& groups);

// How many of the first 12 candidates have a trimmed layerId and label that are both
// non-empty.
size_t usable_layer_candidates(const std::optional<std::vector<MergeSemanticLayerSelectionInput>>& candidates);

// The summary label: the counted layers, else the "text" or "asset" preset (exact),
// else the preview regions, else the plain merge.
std::string semantic_merge_label(size_t selected_layers, const std::optional<std::string>& preset,
                                 uint32_t preview_region_count);

}  // namespace kelvo::semantic_merge
