// The picks' neighbours and the groups that hold them, from the source version's layer
// analysis: runs and their contexts, group rectangles, nested groups, and where the
// analysis comes from (the stored hints, else the reference copy).
#include "semantic_merge/layer_merge_candidates.h"

#include <gtest/gtest.h>

#include "analysis/psd/adapter_hint_list.h"
#include "support/psd_test_layers.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::semantic_merge {
namespace {

using analysis::psd::PsdLayerAnalysis;
using analysis::psd::PsdLayerHint;

// Checks which siblings surround picked layers and where the groups holding them sit, first on
// analyses built by hand and finally on a real PSD. Picks go in as layer ids, here "id-" plus the
// name, and the stack index, not the list order, decides who is next to whom. Picked siblings that
// touch form one run and share their neighbours. The functions taking a file name build on the
// same results, drawing on stored hints or on a reference copy on disk.
PsdLayerHint hint_layer(std::string name, uint64_t stack, std::vector<std::string> groups = {},
                   AdapterLayerBounds bounds = {0.0f, 0.0f, 0.5f, 0.5f}) {
  PsdLayerHint h;
  h.layer_name = name;
  h.layer_label = name + " label";
  h.layer_id = "id-" + name;
  h.kind = "asset";
  h.group_path = std::move(groups);
  h.stack_index = stack;
  h.bounds = bounds;
  h.coverage_pct = 25;
  return h;
}

// Layers keep the order given, so a test can list them out of stack order to show that the result
// does not depend on it.
PsdLayerAnalysis hint_analysis(std::vector<PsdLayerHint> layers) {
  PsdLayerAnalysis a;
  a.adapter_type = "psd";
  a.layers = std::move(layers);
  return a;
}

// Only the id, label and kind are set; a test adds the sibling fields whose handling it wants to
// see.
MergeSemanticLayerSelectionInput pick_of(std::string id) {
  MergeSemanticLayerSelectionInput p;
  p.layer_id = std::move(id);
  p.label = "picked";
  p.kind = "asset";
  return p;
}

std::vector<std::string> item_names(const std::vector<SiblingContextHintItem>& items) {
  std::vector<std::string> out;
  // The layer name has to be tried first, because a layer's item also carries its group's name:
  // the other way round, D would be reported as " g ".
  for (const auto& i : items) out.push_back(i.layer_name.value_or(i.group_name.value_or("?")));
  return out;
}

// By stack index the group holds A, B, C, D, E, although the list is shuffled. Other shares index
// 0 with A but lies at the top level, so it is no sibling of theirs.
TEST(LayerSiblingContexts, ARunOfTwoPicksAmongFiveSiblings) {
  const auto a = hint_analysis({hint_layer("E", 4, {"G"}), hint_layer("A", 0, {"G"}), hint_layer("C", 2, {"G"}), hint_layer("B", 1, {"G"}),
                              hint_layer("D", 3, {" g "}), hint_layer("Other", 0)});
  // Blanks around a picked id are trimmed, and the result is keyed by the trimmed id.
  const auto contexts = psd_layer_sibling_contexts(a, {" id-B ", "id-C"});
  ASSERT_EQ(contexts.size(), 2u);
  const LayerSiblingContext& b = contexts.at("id-B");
  EXPECT_EQ(b, contexts.at("id-C")) << "one run, the same neighbours";
  EXPECT_EQ(b.prev_sibling_layer_id, "id-A");
  EXPECT_EQ(b.prev_sibling_layer_label, "A label");
  EXPECT_EQ(b.next_sibling_layer_name, "D") << "a group named differently in case and blanks is the same";
  EXPECT_EQ(item_names(b.prev_sibling_context), (std::vector<std::string>{"A"}));
  EXPECT_EQ(item_names(b.next_sibling_context), (std::vector<std::string>{"D", "E"}));
  // Group names are matched loosely, but the item repeats the name as this layer spells it.
  EXPECT_EQ(b.next_sibling_context[0].group_name, " g ");
  EXPECT_EQ(b.next_sibling_context[0].item_type, "layer");
  EXPECT_FALSE(b.next_sibling_context[0].group_bounds);

  // One unpicked layer between two picks: two runs, it the neighbour of both.
  const auto split = psd_layer_sibling_contexts(a, {"id-B", "id-D"});
  EXPECT_NE(split.at("id-B").selection_run_id, split.at("id-D").selection_run_id);
  EXPECT_EQ(split.at("id-B").next_sibling_layer_id, "id-C");
  EXPECT_EQ(split.at("id-D").prev_sibling_layer_id, "id-C");
  // Contexts leave out picked layers, even those of another run: going down from D, C is taken,
  // the picked B is skipped and A comes next.
  EXPECT_EQ(item_names(split.at("id-D").prev_sibling_context), (std::vector<std::string>{"C", "A"}));
  EXPECT_EQ(item_names(split.at("id-B").next_sibling_context), (std::vector<std::string>{"C", "E"}));
}

// With nine siblings and L4 picked, four lie on each side, so L0 and L8 must be cut off by the
// limit of three.
TEST(LayerSiblingContexts, ContextsHoldThreeNearestFirst) {
  std::vector<PsdLayerHint> layers;
  for (uint64_t i = 0; i < 9; ++i) layers.push_back(hint_layer("L" + std::to_string(i), i));
  const auto contexts = psd_layer_sibling_contexts(hint_analysis(layers), {"id-L4"});
  const LayerSiblingContext& c = contexts.at("id-L4");
  EXPECT_EQ(item_names(c.prev_sibling_context), (std::vector<std::string>{"L3", "L2", "L1"}));
  EXPECT_EQ(item_names(c.next_sibling_context), (std::vector<std::string>{"L5", "L6", "L7"}));
  // With nothing below the lowest layer, the previous fields stay unset and the context is empty,
  // while the pick still has its entry.
  const auto lowest = psd_layer_sibling_contexts(hint_analysis(layers), {"id-L0"}).at("id-L0");
  EXPECT_FALSE(lowest.prev_sibling_layer_id);
  EXPECT_FALSE(lowest.prev_sibling_layer_bounds);
  EXPECT_TRUE(lowest.prev_sibling_context.empty());
  PsdLayerHint blank = hint_layer("Blank", 10);
  blank.layer_id = " id-Blank ";
  // Only the picked side is trimmed. The stored id is compared as it stands, so " id-Blank " does
  // not equal "id-Blank" and the map has no entry.
  EXPECT_TRUE(psd_layer_sibling_contexts(hint_analysis({blank}), {"id-Blank"}).empty())
      << "a stored id with blanks is never picked";
}

TEST(GroupPlacementCandidates, GroupBoundsSpanTheirLayers) {
  const auto a = hint_analysis({hint_layer("One", 0, {"Art"}, {0.1f, 0.1f, 0.2f, 0.2f}),
                              hint_layer("Two", 1, {"Art"}, {0.5f, 0.5f, 0.2f, 0.2f}), hint_layer("Flat", 2, {"Empty"}, {0.3f, 0.3f, 0.0f, 0.4f})});
  const auto groups = psd_group_placement_candidates(a, {"id-One", "id-Flat"});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].group_path, (std::vector<std::string>{"Art"}));
  ASSERT_TRUE(groups[0].group_bounds);
  EXPECT_NEAR(groups[0].group_bounds->x, 0.1f, 1e-6);
  EXPECT_NEAR(groups[0].group_bounds->y, 0.1f, 1e-6);
  EXPECT_NEAR(groups[0].group_bounds->width, 0.6f, 1e-6);
  EXPECT_NEAR(groups[0].group_bounds->height, 0.6f, 1e-6);
  // Coverage comes from the united rectangle, 0.6 x 0.6 = 36 percent, not from the 25 percent that
  // each layer states.
  EXPECT_EQ(groups[0].group_coverage_pct, 36u);
  EXPECT_EQ(groups[1].group_path, (std::vector<std::string>{"Empty"}));
  EXPECT_FALSE(groups[1].group_bounds) << "a group whose layers have no width";
  EXPECT_FALSE(groups[1].group_coverage_pct);
}

// One pick yields a candidate for every group on its path, outermost first, each placed among the
// siblings at its own level.
TEST(GroupPlacementCandidates, ALayerThreeGroupsDeepPlacesEachGroup) {
  const auto a = hint_analysis({hint_layer("Deep", 5, {"Top", "Mid", "Low"}), hint_layer("Beside", 1, {"Top", "Mid"}),
                              hint_layer("Ground", 0), hint_layer("Sky", 9)});
  const auto groups = psd_group_placement_candidates(a, {"id-Deep"});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].group_path, (std::vector<std::string>{"Top"}));
  EXPECT_EQ(groups[1].group_path, (std::vector<std::string>{"Top", "Mid"}));
  EXPECT_EQ(groups[2].group_path, (std::vector<std::string>{"Top", "Mid", "Low"}));
  // "Top" (lowest stack 1) among the top level: Ground before it, Sky after it.
  EXPECT_EQ(groups[0].prev_sibling_item_type, "layer");
  EXPECT_EQ(groups[0].prev_sibling_layer_name, "Ground");
  // This path names the group that contains the neighbour, so it is empty for a layer at the top
  // level.
  EXPECT_TRUE(groups[0].prev_sibling_group_path.empty());
  EXPECT_EQ(groups[0].next_sibling_layer_name, "Sky");
  // "Low" inside Mid: the layer Beside (stack 1) comes before it (stack 5).
  EXPECT_EQ(groups[2].prev_sibling_layer_id, "id-Beside");
  EXPECT_EQ(groups[2].prev_sibling_group_path, (std::vector<std::string>{"Top", "Mid"}));
  // Deep is the highest thing inside Mid, so Low has nothing after it: no item type and an empty
  // context.
  EXPECT_FALSE(groups[2].next_sibling_item_type);
  EXPECT_TRUE(groups[2].next_sibling_context.empty());
  // "Mid" is the only child of Top.
  EXPECT_FALSE(groups[1].prev_sibling_item_type);
  for (const auto& g : groups) EXPECT_TRUE(g.selection_run_id);
  EXPECT_TRUE(psd_group_placement_candidates(a, {"id-Ground"}).empty()) << "a top-level pick has no group";
}

// Layers and groups are ordered together at one level, and a group stands at the lowest stack
// index among its layers. Crate separates the picked Solo from Box, so the picks form two runs.
TEST(GroupPlacementCandidates, AGroupNeighbourAndRunsThatHoldNoGroup) {
  const auto a = hint_analysis({hint_layer("In", 3, {"Box"}), hint_layer("Near", 1, {"Crate"}), hint_layer("Solo", 0),
                              hint_layer("Next", 6, {"Tail"})});
  const auto groups = psd_group_placement_candidates(a, {"id-Solo", "id-In"});
  // Top level: Solo (0), Crate (1), Box (3), Tail (6). Solo's run holds no group and uses
  // no number; Box's run is numbered 1.
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].selection_run_id, 1u);
  EXPECT_EQ(groups[0].prev_sibling_item_type, "group");
  EXPECT_EQ(groups[0].prev_sibling_group_name, "Crate");
  // A neighbour that is a group is described by its name; no layer inside it is reported in its
  // place.
  EXPECT_FALSE(groups[0].prev_sibling_layer_id);
  // Solo lies below Crate but is picked itself, so it is left out and Crate stands alone.
  EXPECT_EQ(item_names(groups[0].prev_sibling_context), (std::vector<std::string>{"Crate"}));
  EXPECT_EQ(item_names(groups[0].next_sibling_context), (std::vector<std::string>{"Tail"}));
}

TEST(LayerSelectionSiblings, FilledFromStoredHintsElseTheReferenceCopy) {
  testing::PsdTestLayer a;
  a.name = "Alpha";
  a.x = 0;
  testing::PsdTestLayer b = a;
  b.name = "Beta";
  b.x = 20;
  testing::PsdTestLayer c = a;
  c.name = "Gamma";
  c.x = 40;
  const std::string psd = testing::make_test_layered_psd(60, 20, testing::psd_test_group("Set", {a, b, c}));
  const auto stored = analysis::psd::adapter_hint_list("poster.psd", psd, std::nullopt, std::nullopt);
  ASSERT_TRUE(stored);
  std::string beta_id;
  for (const auto& op : *stored) {
    // Not every hint need describe a layer, so the name is read with a fallback. The id is read
    // only after a match, since operator[] on a const json requires the key to exist.
    if (op.value("layerName", "") == "Beta") beta_id = op["layerId"];
  }
  ASSERT_FALSE(beta_id.empty());
  MergeSemanticLayerSelectionInput p = pick_of(" " + beta_id + " ");
  // Stale values show that a known pick has its sibling fields overwritten, while the unknown pick
  // below must keep its own.
  p.prev_sibling_layer_id = "stale";
  p.next_sibling_layer_kind = "stale";
  MergeSemanticLayerSelectionInput unknown = pick_of("psd-layer-000000000000");
  unknown.prev_sibling_layer_id = "kept";

  const auto filled = fill_layer_selection_siblings("poster.psd", stored, std::nullopt,
                                                    std::vector<MergeSemanticLayerSelectionInput>{p, unknown});
  ASSERT_TRUE(filled);
  ASSERT_EQ(filled->size(), 2u);
  const MergeSemanticLayerSelectionInput& f = (*filled)[0];
  EXPECT_TRUE(f.selection_run_id);
  EXPECT_TRUE(f.prev_sibling_layer_id && *f.prev_sibling_layer_id != "stale");
  EXPECT_TRUE(f.next_sibling_layer_kind && *f.next_sibling_layer_kind != "stale");
  // Beta is the middle one of three siblings, so each side has exactly one neighbour.
  EXPECT_EQ(f.prev_sibling_context.size(), 1u);
  EXPECT_EQ(f.next_sibling_context.size(), 1u);
  EXPECT_EQ((*filled)[1], unknown) << "a pick the analysis does not know keeps every field";
  // Only Beta's group, Set, becomes a candidate; the unknown pick adds none and causes no failure.
  EXPECT_EQ(group_placement_candidates("poster.psd", stored, std::nullopt, filled).size(), 1u);

  // No stored hints (or none that know the pick): the reference copy is read.
  testing::TempFolder folder;
  const auto copy = folder.path() / "KELVON_semantic_merge_poster.psd";
  testing::put(copy, psd);
  // A list that is present but names no layer must still lead to the copy, just as an absent list
  // does.
  const std::vector<nlohmann::json> unrelated = {{{"opType", "layered_document_hint"}}};
  const auto from_copy = fill_layer_selection_siblings("poster.psd", unrelated, copy, std::vector{p});
  // Both sources must give identical fields, layer ids included, or stored picks would not match
  // after a fallback.
  EXPECT_EQ(from_copy->front(), f);
  EXPECT_EQ(group_placement_candidates("poster.psd", std::nullopt, copy, std::vector{p}).size(), 1u);
  // The file name decides first: for a .png neither the usable hints nor the copy are consulted,
  // and the picks come back unchanged below.
  EXPECT_TRUE(group_placement_candidates("poster.png", stored, copy, std::vector{p}).empty());
  EXPECT_EQ(fill_layer_selection_siblings("poster.png", stored, copy, std::vector{p})->front(), p);
  EXPECT_FALSE(fill_layer_selection_siblings("poster.psd", stored, copy, std::nullopt));
  // A blank id matches no hint and the copy does not exist, so the pick is returned as it was
  // given.
  EXPECT_EQ(fill_layer_selection_siblings("poster.psd", stored, folder.path() / "missing.psd", std::vector{pick_of(" ")})
                ->front(),
            pick_of(" "));
}

}  // namespace
}  // namespace kelvo::semantic_merge
