/*
 * Works out where picked layers, and the groups holding them, sit among their neighbours in a
 * layered document. The two entry points at the end reduce the picks to trimmed ids and obtain a
 * layer analysis, from the stored operations first and from the reference copy when those give
 * nothing. One builder lists layers per group, the other builds a tree of layers and groups; both
 * sort siblings by stack index and pass them to the same run walker. Neighbours are therefore
 * described per run of adjacent picked siblings, not per picked item, and an analysis that cannot
 * be had leads to an empty result, not an error.
 */
#include "semantic_merge/layer_merge_candidates.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "analysis/psd/adapter_hint_operations.h"
#include "analysis/psd/psd_file_window.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kelvo::semantic_merge {
namespace {

using analysis::psd::PsdLayerAnalysis;
using analysis::psd::PsdLayerHint;

constexpr uint32_t kCoverageMax = 100;

// The key groups are merged and looked up by: names trimmed, ASCII-lower-cased, the
// empty ones dropped, joined by "/"; "" for the top level.
std::string group_key(const std::vector<std::string>& names, size_t count) {
  // With count 2, {" Art ", "Icons", "Old"} gives "art/icons". Groups under one parent whose names
  // differ just in ASCII case or outer spaces share a key and are treated as one group. A count
  // beyond the path's length takes the whole path.
  std::string key;
  for (size_t i = 0; i < count && i < names.size(); ++i) {
    const std::string_view trimmed = trim_unicode_whitespace(names[i]);
    if (trimmed.empty()) continue;
    if (!key.empty()) key.push_back('/');
    key += ascii_lower(trimmed);
  }
  return key;
}

// Picks are matched by id, so both builders leave out layers with a blank one: they are neither
// picked nor offered as neighbours.
bool has_id(const PsdLayerHint& layer) { return !trim_unicode_whitespace(layer.layer_id).empty(); }

std::set<std::string> picked_set(const std::vector<std::string>& picked_ids) {
  std::set<std::string> set;
  for (const std::string& id : picked_ids) {
    const std::string_view trimmed = trim_unicode_whitespace(id);
    if (!trimmed.empty()) set.emplace(trimmed);
  }
  return set;
}

// Keeps the order and any duplicates of the picks; picked_set removes the duplicates later. An
// empty result tells the callers that there is nothing to look up, before any analysis is read.
std::vector<std::string> picked_ids_of(const std::vector<MergeSemanticLayerSelectionInput>& picks) {
  std::vector<std::string> ids;
  for (const auto& pick : picks) {
    const std::string_view trimmed = trim_unicode_whitespace(pick.layer_id);
    if (!trimmed.empty()) ids.emplace_back(trimmed);
  }
  return ids;
}

SiblingContextHintItem layer_item(const PsdLayerHint& layer) {
  SiblingContextHintItem item;
  item.item_type = "layer";
  item.layer_id = layer.layer_id;
  item.layer_name = layer.layer_name;
  item.layer_label = layer.layer_label;
  item.layer_kind = layer.kind;
  item.layer_bounds = layer.bounds;
  item.layer_coverage_pct = layer.coverage_pct;
  item.group_path = layer.group_path;
  // For a layer the group name is that of the innermost group holding it; at the top level it
  // stays unset.
  if (!layer.group_path.empty()) item.group_name = layer.group_path.back();
  return item;
}

// The runs of consecutive selected entries of `entries` (already in order): calls
// `run(begin, end, before, after)` with the neighbours' contexts, nearest first.
template <class Entry, class Selected, class ToItem, class Run>
void walk_runs(const std::vector<Entry>& entries, Selected selected, ToItem to_item, Run run) {
  // Each pass either steps over one unselected entry or consumes a whole run [i, j). For A, B*,
  // C*, D with B and C selected, run gets (1, 3) with A before and D after. The entries must
  // already be sorted, since adjacency in the vector is what makes a run.
  for (size_t i = 0; i < entries.size();) {
    if (!selected(entries[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < entries.size() && selected(entries[j])) ++j;
    std::vector<SiblingContextHintItem> before;
    // Walks outwards from the run and skips selected entries of other runs, so the context holds
    // just items that are not being merged. The limit counts the items kept, not the entries
    // looked at. The entry directly before a run is unselected, so it comes first here.
    for (size_t k = i; k > 0 && before.size() < kSiblingContextMax; --k) {
      if (!selected(entries[k - 1])) before.push_back(to_item(entries[k - 1]));
    }
    std::vector<SiblingContextHintItem> after;
    for (size_t k = j; k < entries.size() && after.size() < kSiblingContextMax; ++k) {
      if (!selected(entries[k])) after.push_back(to_item(entries[k]));
    }
    run(i, j, std::move(before), std::move(after));
    i = j;
  }
}

// One child of a group in the group tree: a layer or a group.
struct GroupTreeItem {
  // "layer" or "group"; it decides which of the optional fields below are filled.
  std::string item_type;
  // For a layer, the groups that hold it; for a group, the path including the group itself.
  std::vector<std::string> group_path;
  std::optional<std::string> layer_id;
  std::optional<std::string> layer_name;
  std::optional<std::string> layer_label;
  std::optional<std::string> layer_kind;
  std::optional<std::string> group_name;
  std::optional<uint32_t> layer_coverage_pct;
  std::optional<uint32_t> group_coverage_pct;
  // For a group, the lowest stack index among the layers with an id inside it at any depth, which
  // places the group among its siblings.
  uint64_t stack_index = 0;
  std::optional<AdapterLayerBounds> layer_bounds;
  std::optional<AdapterLayerBounds> group_bounds;
  // A group counts as selected as soon as one layer inside it, at any depth, is picked.
  bool selected = false;
};

SiblingContextHintItem tree_item(const GroupTreeItem& child) {
  // Filled by position, so this order has to follow the member order of SiblingContextHintItem;
  // several neighbours share a type, and a mix-up among them would still compile.
  return {child.item_type,          child.layer_id,   child.layer_name,   child.layer_label,
          child.layer_kind,         child.layer_bounds, child.layer_coverage_pct, child.group_path,
          child.group_name,         child.group_bounds, child.group_coverage_pct};
}

struct GroupArea {
  std::optional<AdapterLayerBounds> bounds;
  std::optional<uint32_t> coverage;
};

uint32_t area_coverage(const AdapterLayerBounds& b) {
  // Width and height act as fractions of the whole picture: 0.5 by 0.4 gives 20 percent. Bounds
  // reaching past the picture, such as 1.5 by 1, are held at 100.
  return std::min(analysis::psd::psd_round_u32(b.width * b.height * 100.0f), kCoverageMax);
}

// Widens `held` by `layer`; a NaN the layer brings is passed over.
void widen(AdapterLayerBounds& held, const AdapterLayerBounds& layer) {
  // The far edges are taken before x and y move, because they are derived from the old origin.
  // Held x 0.1 and width 0.2 with a layer at 0.25 and width 0.25 give a right edge of 0.5, so x
  // stays 0.1 and the width becomes 0.4.
  const float right = std::fmax(held.x + held.width, layer.x + layer.width);
  const float bottom = std::fmax(held.y + held.height, layer.y + layer.height);
  held.x = std::fmin(held.x, layer.x);
  held.y = std::fmin(held.y, layer.y);
  held.width = std::fmax(right - held.x, 0.0f);
  held.height = std::fmax(bottom - held.y, 0.0f);
}

std::map<std::string, GroupArea> group_areas(const PsdLayerAnalysis& analysis) {
  std::map<std::string, GroupArea> areas;
  for (const PsdLayerHint& layer : analysis.layers) {
    // Written as negated comparisons so that a NaN size is skipped too. Layers with a blank id
    // still count towards the area here, although the group tree leaves them out.
    if (layer.group_path.empty() || !(layer.bounds.width > 0) || !(layer.bounds.height > 0)) continue;
    // A layer widens the area of each group on its path, from the outermost to the one holding it.
    for (size_t k = 1; k <= layer.group_path.size(); ++k) {
      GroupArea& area = areas[group_key(layer.group_path, k)];
      if (area.bounds) {
        widen(*area.bounds, layer.bounds);
      } else {
        area.bounds = layer.bounds;
      }
      // Coverage is that of the enclosing rectangle, not the sum of the layers: two layers of 0.1
      // by 0.1 in opposite corners of the picture give 100. It is recomputed after each widening
      // to stay in step with the bounds.
      area.coverage = area_coverage(*area.bounds);
    }
  }
  return areas;
}

void note_child(std::map<std::string, GroupTreeItem>& children, const std::string& key, GroupTreeItem fresh) {
  // try_emplace leaves its argument unmoved when the key already exists, which is why `fresh` can
  // still be read below. With emplace that would not be guaranteed.
  auto [at, created] = children.try_emplace(key, std::move(fresh));
  if (created) return;
  // A repeated child keeps the path, names and bounds of its first sighting; just the stack index
  // and the selection are merged. A group seen through layers at 7 and 3 ends up at 3.
  at->second.stack_index = std::min(at->second.stack_index, fresh.stack_index);
  at->second.selected = at->second.selected || fresh.selected;
}

bool child_before(const GroupTreeItem& a, const GroupTreeItem& b) {
  // Groups go before layers at an equal stack index, since "group" sorts before "layer". The names
  // and ids after that make the order independent of the order in which layers were read.
  return std::tie(a.stack_index, a.item_type, a.group_name, a.layer_name, a.layer_id) <
         std::tie(b.stack_index, b.item_type, b.group_name, b.layer_name, b.layer_id);
}

// Fills the previous (or next) neighbour's fields of a group candidate from `child`.
void set_neighbour(GroupPlacementCandidate& c, const GroupTreeItem& child, bool previous) {
  (previous ? c.prev_sibling_item_type : c.next_sibling_item_type) = child.item_type;
  (previous ? c.prev_sibling_layer_id : c.next_sibling_layer_id) = child.layer_id;
  (previous ? c.prev_sibling_layer_name : c.next_sibling_layer_name) = child.layer_name;
  (previous ? c.prev_sibling_layer_label : c.next_sibling_layer_label) = child.layer_label;
  (previous ? c.prev_sibling_layer_kind : c.next_sibling_layer_kind) = child.layer_kind;
  (previous ? c.prev_sibling_layer_bounds : c.next_sibling_layer_bounds) = child.layer_bounds;
  (previous ? c.prev_sibling_layer_coverage_pct : c.next_sibling_layer_coverage_pct) = child.layer_coverage_pct;
  (previous ? c.prev_sibling_group_path : c.next_sibling_group_path) = child.group_path;
  (previous ? c.prev_sibling_group_name : c.next_sibling_group_name) = child.group_name;
  (previous ? c.prev_sibling_group_bounds : c.next_sibling_group_bounds) = child.group_bounds;
  (previous ? c.prev_sibling_group_coverage_pct : c.next_sibling_group_coverage_pct) = child.group_coverage_pct;
}

// The analysis of the reference copy, read through a file window.
std::optional<PsdLayerAnalysis> reference_analysis(std::string_view file_name,
                                                   const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  auto file = analysis::psd::open_psd_file(*path);
  // A file that does not open counts as no analysis, so the caller ends with an empty result and
  // no error.
  if (!file.ok()) return std::nullopt;
  return analysis::psd::analyze_psd_layers(file_name, file.value(), std::nullopt, std::nullopt);
}

// The first non-empty result of `compute` over the stored analysis, then over the
// reference copy's.
template <class Out, class Compute>
Out from_source_analysis(std::string_view file_name, const std::optional<std::vector<nlohmann::json>>& operations,
                         const std::optional<std::filesystem::path>& reference_path, Compute compute) {
  Out out{};
  if (operations) {
    if (auto stored = analysis::psd::adapter_hints_from_operations(file_name, *operations)) out = compute(*stored);
  }
  // Also reached when the stored analysis was readable but produced nothing for these picks, so a
  // stale or partial record does not hide what the reference copy can tell. The file is not opened
  // when the stored analysis was enough.
  if (out.empty()) {
    if (auto read = reference_analysis(file_name, reference_path)) out = compute(*read);
  }
  return out;
}

}  // namespace

// Compares layers just with layers of the same group; a group lying between two layers is not seen
// here. Sorted as A, B*, C*, D, E*, the picks B and C share run 1 with neighbours A and D, while E
// gets run 2 with D before it and no next neighbour.
std::map<std::string, LayerSiblingContext> psd_layer_sibling_contexts(const PsdLayerAnalysis& analysis,
                                                                      const std::vector<std::string>& picked_ids) {
  std::map<std::string, LayerSiblingContext> out;
  const std::set<std::string> picked = picked_set(picked_ids);
  if (picked.empty()) return out;
  // Holds pointers into the caller's analysis, which is not changed while they are in use.
  std::map<std::string, std::vector<const PsdLayerHint*>> buckets;
  for (const PsdLayerHint& layer : analysis.layers) {
    if (has_id(layer)) buckets[group_key(layer.group_path, layer.group_path.size())].push_back(&layer);
  }
  uint64_t run_id = 1;
  const auto is_picked = [&picked](const PsdLayerHint* layer) { return picked.contains(layer->layer_id); };
  const auto to_item = [](const PsdLayerHint* layer) { return layer_item(*layer); };
  for (auto& [key, bucket] : buckets) {
    std::stable_sort(bucket.begin(), bucket.end(), [](const PsdLayerHint* a, const PsdLayerHint* b) {
      return std::tie(a->stack_index, a->layer_name, a->layer_id) < std::tie(b->stack_index, b->layer_name, b->layer_id);
    });
    walk_runs(bucket, is_picked, to_item,
              [&](size_t i, size_t j, std::vector<SiblingContextHintItem> before,
                  std::vector<SiblingContextHintItem> after) {
                LayerSiblingContext context;
                // Run ids go on counting across the buckets, so two runs in different groups never
                // share one. Buckets come in key order, the top level with its empty key first.
                context.selection_run_id = run_id++;
                // At either end of the bucket the neighbour fields stay unset. Where the entry
                // exists it is unselected, otherwise it would belong to the run.
                if (i > 0) {
                  const PsdLayerHint& p = *bucket[i - 1];
                  context.prev_sibling_layer_id = p.layer_id;
                  context.prev_sibling_layer_name = p.layer_name;
                  context.prev_sibling_layer_label = p.layer_label;
                  context.prev_sibling_layer_kind = p.kind;
                  context.prev_sibling_layer_coverage_pct = p.coverage_pct;
                  context.prev_sibling_layer_bounds = p.bounds;
                }
                if (j < bucket.size()) {
                  const PsdLayerHint& n = *bucket[j];
                  context.next_sibling_layer_id = n.layer_id;
                  context.next_sibling_layer_name = n.layer_name;
                  context.next_sibling_layer_label = n.layer_label;
                  context.next_sibling_layer_kind = n.kind;
                  context.next_sibling_layer_coverage_pct = n.coverage_pct;
                  context.next_sibling_layer_bounds = n.bounds;
                }
                context.prev_sibling_context = std::move(before);
                context.next_sibling_context = std::move(after);
                // Each layer of the run gets its own copy of the same context, under its id as the
                // analysis spells it.
                for (size_t k = i; k < j; ++k) out[bucket[k]->layer_id] = context;
              });
  }
  return out;
}

// Yields a candidate for each group on a picked layer's path, not just the innermost: a pick in
// Page/Header gives one for Page and one for Page/Header. Its run ids are counted separately from
// those of psd_layer_sibling_contexts, so equal numbers from the two do not refer to the same run.
std::vector<GroupPlacementCandidate> psd_group_placement_candidates(const PsdLayerAnalysis& analysis,
                                                                    const std::vector<std::string>& picked_ids) {
  std::vector<GroupPlacementCandidate> out;
  const std::set<std::string> picked = picked_set(picked_ids);
  if (picked.empty()) return out;
  const std::map<std::string, GroupArea> areas = group_areas(analysis);
  // Parent key to its children, each under its own key; the top level is the empty key.
  std::map<std::string, std::map<std::string, GroupTreeItem>> tree;
  for (const PsdLayerHint& layer : analysis.layers) {
    if (!has_id(layer)) continue;
    const bool selected = picked.contains(layer.layer_id);
    const std::vector<std::string>& path = layer.group_path;
    GroupTreeItem leaf{.item_type = "layer",
                       .group_path = path,
                       .layer_id = layer.layer_id,
                       .layer_name = layer.layer_name,
                       .layer_label = layer.layer_label,
                       .layer_kind = layer.kind,
                       .layer_coverage_pct = layer.coverage_pct,
                       .stack_index = layer.stack_index,
                       .layer_bounds = layer.bounds,
                       .selected = selected};
    // The "layer:" and "group:" prefixes keep a layer id from colliding with a group key under the
    // same parent.
    note_child(tree[group_key(path, path.size())], "layer:" + layer.layer_id, std::move(leaf));
    // Registers each ancestor as a child of the one above it. The path {"Page", "Header"} notes
    // "group:page" under the empty key and "group:page/header" under "page". Repeats from other
    // layers are merged by note_child.
    for (size_t d = 0; d < path.size(); ++d) {
      const std::string own_key = group_key(path, d + 1);
      GroupTreeItem group{.item_type = "group",
                          .group_path = std::vector<std::string>(path.begin(), path.begin() + ptrdiff_t(d + 1)),
                          .group_name = path[d],
                          .stack_index = layer.stack_index,
                          .selected = selected};
      // A group whose layers all have an empty size has no area entry, and its bounds and coverage
      // stay unset.
      if (auto area = areas.find(own_key); area != areas.end()) {
        group.group_bounds = area->second.bounds;
        group.group_coverage_pct = area->second.coverage;
      }
      note_child(tree[group_key(path, d)], "group:" + own_key, std::move(group));
    }
  }
  uint64_t run_id = 1;
  for (const auto& [parent, by_key] : tree) {
    std::vector<GroupTreeItem> children;
    children.reserve(by_key.size());
    for (const auto& [key, child] : by_key) children.push_back(child);
    // The map delivers the children in key order; runs and neighbours need them in stack order.
    std::stable_sort(children.begin(), children.end(), child_before);
    walk_runs(children, [](const GroupTreeItem& c) { return c.selected; }, tree_item,
              [&](size_t i, size_t j, std::vector<SiblingContextHintItem> before,
                  std::vector<SiblingContextHintItem> after) {
                bool yielded = false;
                for (size_t k = i; k < j; ++k) {
                  // Picked layers may stand in the run and hold it together, but just the groups
                  // become candidates.
                  if (children[k].item_type != "group") continue;
                  GroupPlacementCandidate c;
                  c.selection_run_id = run_id;
                  c.group_path = children[k].group_path;
                  c.group_bounds = children[k].group_bounds;
                  c.group_coverage_pct = children[k].group_coverage_pct;
                  // These are the neighbours of the whole run, not of this group: two adjacent
                  // selected groups both get the item before the first and the item after the
                  // last.
                  if (i > 0) set_neighbour(c, children[i - 1], true);
                  if (j < children.size()) set_neighbour(c, children[j], false);
                  // Copied, not moved, because several groups of one run may need the same
                  // contexts.
                  c.prev_sibling_context = before;
                  c.next_sibling_context = after;
                  out.push_back(std::move(c));
                  yielded = true;
                }
                // A run of layers alone takes no id, so the ids given out have no gaps.
                if (yielded) ++run_id;
              });
  }
  // A path sorts before the longer paths that begin with it, so a group comes before the groups
  // nested in it. The run ids were given in parent key order and need not rise through the sorted
  // list.
  std::stable_sort(out.begin(), out.end(), [](const GroupPlacementCandidate& a, const GroupPlacementCandidate& b) {
    return std::tie(a.group_path, a.selection_run_id) < std::tie(b.group_path, b.selection_run_id);
  });
  return out;
}

std::optional<std::vector<MergeSemanticLayerSelectionInput>> fill_layer_selection_siblings(
    std::string_view file_name, const std::optional<std::vector<nlohmann::json>>& operations,
    const std::optional<std::filesystem::path>& reference_path,
    std::optional<std::vector<MergeSemanticLayerSelectionInput>> picks) {
  if (!picks) return std::nullopt;
  const std::vector<std::string> ids = picked_ids_of(*picks);
  // With no usable id the picks go back untouched and neither source is read.
  if (ids.empty()) return picks;
  const auto contexts = from_source_analysis<std::map<std::string, LayerSiblingContext>>(
      file_name, operations, reference_path,
      [&ids](const PsdLayerAnalysis& analysis) { return psd_layer_sibling_contexts(analysis, ids); });
  for (MergeSemanticLayerSelectionInput& pick : *picks) {
    const auto hit = contexts.find(std::string(trim_unicode_whitespace(pick.layer_id)));
    // A pick that the analysis does not know keeps whatever sibling values it came with.
    if (hit == contexts.end()) continue;
    const LayerSiblingContext& c = hit->second;
    // A hit replaces all the sibling fields, including with unset ones: a previous neighbour sent
    // with the pick is cleared when its run starts the group.
    pick.selection_run_id = c.selection_run_id;
    pick.prev_sibling_layer_id = c.prev_sibling_layer_id;
    pick.prev_sibling_layer_name = c.prev_sibling_layer_name;
    pick.prev_sibling_layer_label = c.prev_sibling_layer_label;
    pick.prev_sibling_layer_kind = c.prev_sibling_layer_kind;
    pick.prev_sibling_layer_bounds = c.prev_sibling_layer_bounds;
    pick.prev_sibling_layer_coverage_pct = c.prev_sibling_layer_coverage_pct;
    pick.prev_sibling_context = c.prev_sibling_context;
    pick.next_sibling_layer_id = c.next_sibling_layer_id;
    pick.next_sibling_layer_name = c.next_sibling_layer_name;
    pick.next_sibling_layer_label = c.next_sibling_layer_label;
    pick.next_sibling_layer_kind = c.next_sibling_layer_kind;
    pick.next_sibling_layer_bounds = c.next_sibling_layer_bounds;
    pick.next_sibling_layer_coverage_pct = c.next_sibling_layer_coverage_pct;
    pick.next_sibling_context = c.next_sibling_context;
  }
  return picks;
}

std::vector<GroupPlacementCandidate> group_placement_candidates(
    std::string_view file_name, const std::optional<std::vector<nlohmann::json>>& operations,
    const std::optional<std::filesystem::path>& reference_path,
    const std::optional<std::vector<MergeSemanticLayerSelectionInput>>& picks) {
  // Missing picks and picks with blank ids alike give an empty list, unlike
  // fill_layer_selection_siblings, which keeps the two cases apart.
  if (!picks) return {};
  const std::vector<std::string> ids = picked_ids_of(*picks);
  if (ids.empty()) return {};
  return from_source_analysis<std::vector<GroupPlacementCandidate>>(
      file_name, operations, reference_path,
      [&ids](const PsdLayerAnalysis& analysis) { return psd_group_placement_candidates(analysis, ids); });
}

}  // namespace kelvo::semantic_merge
