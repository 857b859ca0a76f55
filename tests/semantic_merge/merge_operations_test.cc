// The operation list of a prepared merge: the session operation and its summary label,
// the layer selections and group placements after it, and the list's bound.
#include "semantic_merge/merge_operations.h"

#include <gtest/gtest.h>

namespace kelvo::semantic_merge {
namespace {

using nlohmann::json;

// Gives a complete candidate, so a test that passes a blank id or label changes just that one
// field.
MergeSemanticLayerSelectionInput op_candidate(std::string id, std::string label = "Logo") {
  MergeSemanticLayerSelectionInput c;
  c.layer_id = std::move(id);
  c.label = std::move(label);
  c.kind = "asset";
  return c;
}

// Returns the label of the first operation, which is the session operation in these cases. "none"
// marks a builder that gave no list, so that outcome cannot be mistaken for an empty label.
std::string label_of(const std::optional<std::vector<MergeSemanticLayerSelectionInput>>& candidates,
                     std::optional<std::string> preset, uint32_t regions) {
  const auto ops = build_semantic_merge_operations("v1", "v2", "new_version", regions, preset, candidates,
                                                   std::nullopt);
  return ops ? ops->front().value("label", "") : "none";
}

TEST(SemanticMergeOperations, NothingPickedGivesTheSessionOperationAlone) {
  const auto ops = build_semantic_merge_operations("v1", "v2", "continue", 0, std::nullopt, std::nullopt,
                                                   std::nullopt);
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 1u);
  // The whole text can be compared because nlohmann::json writes object keys in sorted order. It
  // also fixes that a preset not given is written as null instead of being left out.
  EXPECT_EQ(ops->front().dump(),
            R"({"adapterType":"psd","label":"operation:PSD semantic merge","opType":"semantic_merge_session",)"
            R"("previewRegionCount":0,"saveMode":"continue","schema":1,"selectedLayerCount":0,)"
            R"("selectionPreset":null,"source":"merge_workspace","sourceVersionId":"v1","targetVersionId":"v2"})");
}

TEST(SemanticMergeOperations, TheLabelByWhatWasChosen) {
  std::vector<MergeSemanticLayerSelectionInput> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(op_candidate("psd-layer-" + std::to_string(i)));
  // Twenty valid candidates are given and the label counts 12, so the selection is capped before
  // it is counted.
  EXPECT_EQ(label_of(twenty, std::nullopt, 0), "operation:PSD semantic merge · 레이어 12개");
  // The preset is trimmed before it is matched, so " text " counts as text.
  EXPECT_EQ(label_of(std::nullopt, " text ", 0), "operation:PSD semantic merge · 텍스트 후보");
  // A known preset wins over the region count: the 5 regions do not show in the label.
  EXPECT_EQ(label_of(std::nullopt, "asset", 5), "operation:PSD semantic merge · 에셋 후보");
  // Matching is case-sensitive. "Text" is no known preset, and with no layers and no regions the
  // label has no suffix.
  EXPECT_EQ(label_of(std::nullopt, "Text", 0), "operation:PSD semantic merge");
  // Regions give the suffix when neither layers nor a known preset do.
  EXPECT_EQ(label_of(std::nullopt, std::nullopt, 3), "operation:PSD semantic merge · 선택 영역 3개");
  // One candidate has a blank label and the other a blank id. Either is enough to drop it, so the
  // label falls back as if nothing had been picked.
  const std::vector<MergeSemanticLayerSelectionInput> blank = {op_candidate("psd-layer-1", "   "), op_candidate(" ")};
  EXPECT_EQ(label_of(blank, std::nullopt, 0), "operation:PSD semantic merge");
  const auto ops = build_semantic_merge_operations("v1", "v2", "new_version", 0, " text ", blank, std::nullopt);
  ASSERT_EQ(ops->size(), 1u) << "a blank label gets no layer selection";
  // The operation stores the trimmed preset, not the text as it was given.
  EXPECT_EQ(ops->front()["selectionPreset"], "text");
}

TEST(SemanticMergeOperations, LayerSelectionsThenGroupPlacements) {
  GroupPlacementCandidate group;
  group.group_path = {"Header"};
  group.selection_run_id = 1;
  const auto ops = build_semantic_merge_operations("v1", "v2", "new_version", 2, std::nullopt,
                                                   std::vector{op_candidate("psd-layer-1"), op_candidate("psd-layer-2")},
                                                   std::vector{group});
  ASSERT_TRUE(ops);
  // One session operation, two layer selections and one group placement make four, in that order;
  // the indexes below depend on it.
  ASSERT_EQ(ops->size(), 4u);
  EXPECT_EQ((*ops)[0]["selectedLayerCount"], 2);
  EXPECT_EQ((*ops)[0]["previewRegionCount"], 2);
  EXPECT_EQ((*ops)[1]["opType"], "merge_layer_selection");
  EXPECT_EQ((*ops)[2]["layerId"], "psd-layer-2");
  EXPECT_EQ((*ops)[3]["opType"], "merge_group_placement");
}

TEST(SemanticMergeOperations, TheBoundDropsLargeOperationsAndTheTail) {
  // A source id of 9000 characters makes the session operation too large to keep. The layer
  // operation is still within the limit, so it remains and moves to the front; readers of the list
  // cannot assume that the session operation is there.
  const std::string long_id(9000, 'v');
  const auto without_session = build_semantic_merge_operations(long_id, "v2", "new_version", 0, std::nullopt,
                                                               std::vector{op_candidate("psd-layer-1")}, std::nullopt);
  ASSERT_TRUE(without_session);
  ASSERT_EQ(without_session->size(), 1u);
  EXPECT_EQ(without_session->front()["opType"], "merge_layer_selection");
  // When the session operation was the sole one and is dropped, the result is no value instead of
  // an empty list.
  EXPECT_FALSE(build_semantic_merge_operations(long_id, "v2", "new_version", 0, std::nullopt, std::nullopt,
                                               std::nullopt));
  std::vector<MergeSemanticLayerSelectionInput> wide;
  // Twelve candidates stay within the layer cap, so all of them would give 1 + 12 = 13 operations.
  // The long labels push the list over its total size, and fewer than 13 remain.
  for (int i = 0; i < 12; ++i) wide.push_back(op_candidate("psd-layer-" + std::to_string(i), std::string(2000, 'l')));
  const auto bounded = build_semantic_merge_operations("v1", "v2", "new_version", 0, std::nullopt, wide, std::nullopt);
  ASSERT_TRUE(bounded);
  EXPECT_GT(bounded->size(), 1u);
  EXPECT_LT(bounded->size(), 13u) << "the tail is dropped";
  // The limit is on the serialized list in bytes, brackets and commas included, not on the sum of
  // the labels.
  EXPECT_LE(json(*bounded).dump().size(), 65536u);
  // Operations are dropped from the end, so the session operation at the front survives when it
  // fits by itself.
  EXPECT_EQ(bounded->front()["opType"], "semantic_merge_session");
}

}  // namespace
}  // namespace kelvo::semantic_merge
