// The pending merge as the plug-in reads it lists the session's layer selections and
// group placements, in operation order, with every field of their records.
#include <gtest/gtest.h>

#include "host_bridge/document_state.h"
#include "semantic_merge/selection_operations.h"

namespace kelvo {
namespace {

// Fills a session with operations through the two builders, then reads it back in the host's JSON
// form. That form picks the selections and the placements out of one mixed operation list and
// gives each kind a count and an array. The first operation, of another type, adds to neither.
TEST(PendingMergeHostLists, SelectionsAndPlacementsComeFromTheSessionsOperations) {
  history::PendingSemanticMergeSession session;
  session.semantic_operations = {nlohmann::json{{"opType", "semantic_merge_session"}}};
  semantic_merge::MergeSemanticLayerSelectionInput pick;
  pick.layer_id = "psd-layer-1";
  pick.label = "Logo";
  pick.kind = "layer";
  // The same pick twice yields two selections: duplicates are kept and both are counted.
  semantic_merge::build_layer_selection_ops(session.semantic_operations, {pick, pick});
  semantic_merge::GroupPlacementCandidate group;
  // The padded segment comes back trimmed, both inside groupPath and as groupName, which is the
  // last segment.
  group.group_path = {"Header", " Buttons "};
  semantic_merge::build_group_placement_ops(session.semantic_operations, {group});
  // A placement whose path is blank is left out, so the count below stays at 1 although this
  // operation has the right type.
  session.semantic_operations.push_back(nlohmann::json{{"opType", "merge_group_placement"}, {"groupPath", {" "}}});

  const nlohmann::json merge = pending_semantic_merge_for_host(session);
  ASSERT_EQ(merge.at("selectedLayerCount"), 2);
  const nlohmann::json& layer = merge.at("selectedLayers").at(0);
  // The exact size makes an added or lost field fail here even when no line checks it by name.
  EXPECT_EQ(layer.size(), 23u);
  EXPECT_EQ(layer.at("layerId"), "psd-layer-1");
  EXPECT_EQ(layer.at("layerName"), "Logo");
  // A field that was not filled in is present as null, not left out.
  EXPECT_TRUE(layer.at("bounds").is_null());
  ASSERT_EQ(merge.at("groupPlacementCount"), 1);
  const nlohmann::json& placement = merge.at("groupPlacements").at(0);
  EXPECT_EQ(placement.size(), 29u);
  EXPECT_EQ(placement.at("groupName"), "Buttons");
  EXPECT_EQ(placement.at("groupPath"), nlohmann::json::array({"Header", "Buttons"}));
}

}  // namespace
}  // namespace kelvo
