/*
 * Builds the operation list that describes a prepared merge. The usable picks are counted first,
 * because the session operation at the head of the list carries that count both as a number and
 * inside its label. The layer and group builders then append to the same list, and the bound is
 * applied last, over everything together.
 */
#include "semantic_merge/merge_operations.h"

#include <algorithm>

#include "base/json_object_list.h"
#include "base/utf8.h"
#include "semantic_merge/selection_operations.h"

namespace kelvo::semantic_merge {

size_t usable_layer_candidates(const std::optional<std::vector<MergeSemanticLayerSelectionInput>>& candidates) {
  if (!candidates) return 0;
  // Taking the smaller of the two keeps the end iterator inside the list and stops at the cap:
  // with 15 picks, a usable 13th is not counted.
  const size_t looked_at = std::min(candidates->size(), kLayerSelectionOpsMax);
  return size_t(std::count_if(candidates->begin(), candidates->begin() + ptrdiff_t(looked_at), [](const auto& c) {
    return !trim_unicode_whitespace(c.layer_id).empty() && !trim_unicode_whitespace(c.label).empty();
  }));
}

// The first case that applies wins, so 2 layers with preset "text" and 3 regions give only the
// part about 2 layers. The preset is compared as passed; build_semantic_merge_operations trims it
// beforehand.
std::string semantic_merge_label(size_t selected_layers, const std::optional<std::string>& preset,
                                 uint32_t preview_region_count) {
  const std::string base = "operation:PSD semantic merge";
  if (selected_layers > 0) return base + " · 레이어 " + std::to_string(selected_layers) + "개";
  if (preset && *preset == "text") return base + " · 텍스트 후보";
  if (preset && *preset == "asset") return base + " · 에셋 후보";
  if (preview_region_count == 0) return base;
  return base + " · 선택 영역 " + std::to_string(preview_region_count) + "개";
}

std::optional<std::vector<nlohmann::json>> build_semantic_merge_operations(
    std::string_view source_version_id, std::string_view target_version_id, std::string_view save_mode,
    uint32_t preview_region_count, const std::optional<std::string>& selection_preset,
    const std::optional<std::vector<MergeSemanticLayerSelectionInput>>& candidates,
    const std::optional<std::vector<GroupPlacementCandidate>>& groups) {
  // A blank preset ends up as none, so it is stored as null and the label falls through to the
  // region count.
  std::optional<std::string> preset;
  if (selection_preset) {
    const std::string_view trimmed = trim_unicode_whitespace(*selection_preset);
    if (!trimmed.empty()) preset.emplace(trimmed);
  }
  const size_t selected = usable_layer_candidates(candidates);
  std::vector<nlohmann::json> ops;
  ops.push_back({{"schema", 1},
                 {"opType", "semantic_merge_session"},
                 {"source", "merge_workspace"},
                 {"adapterType", "psd"},
                 {"sourceVersionId", source_version_id},
                 {"targetVersionId", target_version_id},
                 {"saveMode", save_mode},
                 {"previewRegionCount", preview_region_count},
                 {"selectionPreset", preset ? nlohmann::json(*preset) : nlohmann::json(nullptr)},
                 {"selectedLayerCount", selected},
                 {"label", semantic_merge_label(selected, preset, preview_region_count)}});
  // Missing candidates or groups add nothing; the session operation is built either way.
  if (candidates) build_layer_selection_ops(ops, *candidates);
  if (groups) build_group_placement_ops(ops, *groups);
  return json_object_list_bounded(std::move(ops));
}

}  // namespace kelvo::semantic_merge
