// What the source version's layer analysis adds to the picks of a semantic merge: each
// picked layer's neighbours in its group (the unpicked layers just before and after
// the run of picks it belongs to, up to three on each side, and the run's number), and
// every group that holds a picked layer, with its rectangle, coverage and neighbours
// among its parent's children. Pure apart from reading the reference copy when the
// stored operations give no analysis.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/psd/psd_layer_analysis.h"
#include "base/json.h"
#include "semantic_merge/group_placement_candidate.h"
#include "semantic_merge/layer_selection_input.h"

namespace kelvo::semantic_merge {

inline constexpr size_t kSiblingContextMax = 3;

// The neighbours of one picked layer's run.
struct LayerSiblingContext {
  uint64_t selection_run_id = 0;
  std::vector<SiblingContextHintItem> prev_sibling_context;  // nearest first
  std::vector<SiblingContextHintItem> next_sibling_context;
  std::optional<std::string> prev_sibling_layer_id;
  std::optional<std::string> prev_sibling_layer_name;
  std::optional<std::string> prev_sibling_layer_label;
  std::optional<std::string> prev_sibling_layer_kind;
  std::optional<uint32_t> prev_sibling_layer_coverage_pct;
  std::optional<AdapterLayerBounds> prev_sibling_layer_bounds;
  std::optional<std::string> next_sibling_layer_id;
  std::optional<std::string> next_sibling_layer_name;
  std::optional<std::string> next_sibling_layer_label;
  std::optional<std::string> next_sibling_layer_kind;
  std::optional<uint32_t> next_sibling_layer_coverage_pct;
  std::optional<AdapterLayerBounds> next_sibling_layer_bounds;
  bool operator==(const LayerSiblingContext&) const = default;
};

// The picks with the neighbours of their layers in the source version written over
// what they carried (an absent neighbour clears the pick's field); picks whose trimmed
// layerId names no analysed layer stay as they are. The analysis comes from the
// stored `operations` (adapter_hints_from_operations), else from the document at
// `reference_path` read through a file window (never whole into memory), for a psd or
// psb `file_name` only. None when `picks` is none.
std::optional<std::vector<MergeSemanticLayerSelectionInput>> fill_layer_selection_siblings(
    std::string_view file_name, const std::optional<std::vector<nlohmann::json>>& operations,
    const std::optional<std::filesystem::path>& reference_path,
    std::optional<std::vector<MergeSemanticLayerSelectionInput>> picks);

// Every group that holds a picked layer, at any depth, from the same analysis; sorted
// by group path, then run number. Empty without picks or analysis.
std::vector<GroupPlacementCandidate> group_placement_candidates(
    std::string_view file_name, const std::optional<std::vector<nlohmann::json>>& operations,
    const std::optional<std::filesystem::path>& reference_path,
    const std::optional<std::vector<MergeSemanticLayerSelectionInput>>& picks);

// The neighbours of every picked layer (`picked_ids` trimmed, matched against the
// layer ids as stored), by layer id. Layers are siblings only within one group
// (group names trimmed and compared without ASCII case), ordered by stack index, then
// name, then id; every run of consecutive picks gets its own number from 1.
std::map<std::string, LayerSiblingContext> psd_layer_sibling_contexts(
    const analysis::psd::PsdLayerAnalysis& analysis, const std::vector<std::string>& picked_ids);

// The groups holding picked layers: each group's rectangle spans its layers of
// positive size (coverage capped at 100); each group is placed among its parent's
// children (layers and groups, ordered by lowest stack index), with the run of
// selected children it belongs to numbered from 1 (a run without a group uses no
// number).
std::vector<GroupPlacementCandidate> psd_group_placement_candidates(
    const analysis::psd::PsdLayerAnalysis& analysis, const std::vector<std::string>& picked_ids);

}  // namespace kelvo::semantic_merge
