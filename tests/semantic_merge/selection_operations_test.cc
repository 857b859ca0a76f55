// The layer-selection and group-placement operations: their exact written form, the
// limits of the builders and the tolerant reading back into the host records.
#include "semantic_merge/selection_operations.h"

#include <gtest/gtest.h>

namespace kelvo::semantic_merge {
namespace {

AdapterLayerBounds box(float x, float y, float w, float h) { return AdapterLayerBounds{x, y, w, h}; }

// Mixes clean values with padded text, a blank path entry, a blank kind and percentages over 100,
// so that one candidate exercises trimming, dropping, nulling and clamping together. The golden
// and read-back tests share it, so a change here alters what both expect.
MergeSemanticLayerSelectionInput full_candidate() {
  MergeSemanticLayerSelectionInput c;
  c.layer_id = " psd-layer-0123456789ab ";
  c.label = " Logo ";
  c.layer_name = "Logo layer";
  c.group_path = {" Header ", "", "Brand"};
  c.stack_index = 7;
  c.prev_sibling_layer_id = "psd-layer-prev";
  c.prev_sibling_layer_name = " Back ";
  c.prev_sibling_layer_label = "Back";
  c.prev_sibling_layer_kind = "   ";
  c.prev_sibling_layer_bounds = box(0.5f, 0.25f, 0.5f, 0.5f);
  c.prev_sibling_layer_coverage_pct = 12;
  c.next_sibling_layer_id = std::nullopt;
  // There is no next layer id, yet this percentage is still written, cut to 100: a sibling's
  // fields are handled independently of each other.
  c.next_sibling_layer_coverage_pct = 300;
  SiblingContextHintItem item;
  item.item_type = "group";
  item.group_path = {"Header"};
  item.group_name = "Header";
  item.group_bounds = box(0, 0, 1, 0.5f);
  item.group_coverage_pct = 50;
  c.next_sibling_context = {item};
  c.selection_run_id = 3;
  c.kind = " text ";
  c.bounds = box(0.1f, 0.1f, 0.5f, 0.5f);
  c.coverage_pct = 250;
  return c;
}

// The comparison is on the dumped text, so key order and number form count as well as values.
// nlohmann::json sorts object keys, which gives the byte order. A float is widened to double
// before printing, so 0.1f appears as 0.10000000149011612, while whole-valued bounds keep a
// decimal point as in 1.0 and counts are plain integers.
TEST(LayerSelectionOps, GoldenObjectHasItsTwentyEightKeysInByteOrder) {
  std::vector<nlohmann::json> ops;
  build_layer_selection_ops(ops, {full_candidate()});
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].size(), 28u);
  // Missing values are written as null or an empty list, so the key count stays fixed. The blank
  // sibling kind becomes null, 250 and 300 both become 100, and the trimmed label appears twice:
  // plain as layerLabel and behind a prefix as label.
  EXPECT_EQ(ops[0].dump(),
            R"({"adapterType":"psd",)"
            R"("bounds":{"height":0.5,"width":0.5,"x":0.10000000149011612,"y":0.10000000149011612},)"
            R"("coveragePct":100,"groupPath":["Header","Brand"],"kind":"text",)"
            R"("label":"change:선택 레이어 · Logo","layerId":"psd-layer-0123456789ab","layerLabel":"Logo",)"
            R"("layerName":"Logo layer",)"
            R"("nextSiblingContext":[{"groupBounds":{"height":0.5,"width":1.0,"x":0.0,"y":0.0},)"
            R"("groupCoveragePct":50,"groupName":"Header","groupPath":["Header"],"itemType":"group",)"
            R"("layerBounds":null,"layerCoveragePct":null,"layerId":null,"layerKind":null,"layerLabel":null,)"
            R"("layerName":null}],)"
            R"("nextSiblingLayerBounds":null,"nextSiblingLayerCoveragePct":100,"nextSiblingLayerId":null,)"
            R"("nextSiblingLayerKind":null,"nextSiblingLayerLabel":null,"nextSiblingLayerName":null,)"
            R"("opType":"merge_layer_selection","prevSiblingContext":[],)"
            R"("prevSiblingLayerBounds":{"height":0.5,"width":0.5,"x":0.5,"y":0.25},)"
            R"("prevSiblingLayerCoveragePct":12,"prevSiblingLayerId":"psd-layer-prev","prevSiblingLayerKind":null,)"
            R"("prevSiblingLayerLabel":"Back","prevSiblingLayerName":"Back","schema":1,"selectionRunId":3,)"
            R"("source":"merge_workspace","stackIndex":7})");
}

TEST(GroupPlacementOps, GoldenObjectHasItsThirtyFourKeysInByteOrder) {
  GroupPlacementCandidate g;
  g.selection_run_id = 2;
  // The group has no name of its own here: groupName is taken from the last entry of the cleaned
  // path, "Buttons".
  g.group_path = {" Header ", "Buttons"};
  g.group_bounds = box(0.1f, 0, 0.5f, 0.25f);
  g.group_coverage_pct = 130;
  g.prev_sibling_item_type = "layer";
  g.prev_sibling_layer_id = " psd-layer-a ";
  g.prev_sibling_layer_name = "Shadow";
  // Unlike the group's own path, a sibling's path is written exactly as given, with its padding
  // and blank entry. Cleaning happens only on reading back, as the ReadingBack test shows.
  g.prev_sibling_group_path = {" Header ", ""};
  g.next_sibling_item_type = "group";
  g.next_sibling_group_name = " Footer ";
  g.next_sibling_group_coverage_pct = 40;
  std::vector<nlohmann::json> ops;
  build_group_placement_ops(ops, {g});
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].size(), 34u);
  EXPECT_EQ(ops[0].dump(),
            R"({"adapterType":"psd",)"
            R"("groupBounds":{"height":0.25,"width":0.5,"x":0.10000000149011612,"y":0.0},)"
            R"("groupCoveragePct":100,"groupName":"Buttons","groupPath":["Header","Buttons"],)"
            R"("label":"change:선택 그룹 위치 · Buttons","nextSiblingContext":[],)"
            R"("nextSiblingGroupBounds":null,"nextSiblingGroupCoveragePct":40,"nextSiblingGroupName":"Footer",)"
            R"("nextSiblingGroupPath":[],"nextSiblingItemType":"group","nextSiblingLayerBounds":null,)"
            R"("nextSiblingLayerCoveragePct":null,"nextSiblingLayerId":null,"nextSiblingLayerKind":null,)"
            R"("nextSiblingLayerLabel":null,"nextSiblingLayerName":null,"opType":"merge_group_placement",)"
            R"("prevSiblingContext":[],"prevSiblingGroupBounds":null,"prevSiblingGroupCoveragePct":null,)"
            R"("prevSiblingGroupName":null,"prevSiblingGroupPath":[" Header ",""],"prevSiblingItemType":"layer",)"
            R"("prevSiblingLayerBounds":null,"prevSiblingLayerCoveragePct":null,"prevSiblingLayerId":"psd-layer-a",)"
            R"("prevSiblingLayerKind":null,"prevSiblingLayerLabel":null,"prevSiblingLayerName":"Shadow",)"
            R"("schema":1,"selectionRunId":2,"source":"merge_workspace"})");
}

// Sets just the id and the label, the two fields without which no operation is made, and leaves
// the rest at their defaults.
MergeSemanticLayerSelectionInput named(std::string id, std::string label) {
  MergeSemanticLayerSelectionInput c;
  c.layer_id = std::move(id);
  c.label = std::move(label);
  return c;
}

TEST(LayerSelectionOps, CandidatesBeyondTheTwelfthAndBlankOnesMakeNoOperation) {
  std::vector<MergeSemanticLayerSelectionInput> candidates;
  candidates.push_back(named("  ", "Blank id"));
  // U+3000 is the ideographic space. A label made only of it counts as blank, so trimming has to
  // cover more than ASCII whitespace.
  candidates.push_back(named("id-2", "\u3000"));
  for (int i = 3; i <= 13; ++i) candidates.push_back(named("id-" + std::to_string(i), "L" + std::to_string(i)));
  std::vector<nlohmann::json> ops{nlohmann::json{{"opType", "caller_first"}}};
  // The limit of twelve counts candidates as they come in, before blank ones are dropped. Of 13
  // candidates the last is cut and the first two are blank, which leaves ids 3 to 12, ten
  // operations. The builder appends, so the caller's entry stays in front.
  build_layer_selection_ops(ops, candidates);
  ASSERT_EQ(ops.size(), 11u);  // the caller's own, then candidates 3 to 12
  EXPECT_EQ(ops[0]["opType"], "caller_first");
  EXPECT_EQ(ops[1]["layerId"], "id-3");
  EXPECT_EQ(ops.back()["layerId"], "id-12");
}

TEST(LayerSelectionOps, DefaultsForMissingValues) {
  MergeSemanticLayerSelectionInput c = named("a", " Logo ");
  c.layer_name = "   ";
  std::vector<nlohmann::json> ops;
  build_layer_selection_ops(ops, {c, c});
  ASSERT_EQ(ops.size(), 2u);  // the same id twice gives two operations
  // A blank layer name falls back to the trimmed label.
  EXPECT_EQ(ops[0]["layerName"], "Logo");
  EXPECT_EQ(ops[0]["kind"], "layer");
  EXPECT_EQ(ops[0]["coveragePct"], 0);
  EXPECT_EQ(ops[0]["stackIndex"], 0);
  // A missing percentage is 0 for the layer itself but null for a sibling, so readers must accept
  // both forms.
  EXPECT_TRUE(ops[0]["prevSiblingLayerCoveragePct"].is_null());
  EXPECT_TRUE(ops[0]["bounds"].is_null());
  EXPECT_EQ(ops[0]["label"], "change:선택 레이어 · Logo");
}

TEST(LayerSelectionOps, GroupPathOfFifteenWithTwoBlanksKeepsTheFirstTwelveTrimmed) {
  MergeSemanticLayerSelectionInput c = named("a", "b");
  // Entries 2 and 5 are blank, leaving 13 names. Blanks go before the limit of twelve is applied,
  // the reverse of the candidate list, so the path runs from G0 to G13 and only G14 is lost.
  for (int i = 0; i < 15; ++i) c.group_path.push_back(i == 2 ? "" : i == 5 ? " \t " : " G" + std::to_string(i) + " ");
  std::vector<nlohmann::json> ops;
  build_layer_selection_ops(ops, {c});
  const auto path = ops.at(0)["groupPath"].get<std::vector<std::string>>();
  ASSERT_EQ(path.size(), 12u);
  EXPECT_EQ(path.front(), "G0");
  EXPECT_EQ(path[2], "G3");
  EXPECT_EQ(path.back(), "G13");
}

TEST(GroupPlacementOps, TheTwentyFifthHintAndBlankPathsMakeNoOperation) {
  // 26 hints are indexed 0 to 25. The limit takes the first 24 and hint 0 then falls out for its
  // blank path, so G1 to G23 make 23 operations. As with layers, a blank entry uses up a place.
  std::vector<GroupPlacementCandidate> groups(26);
  groups[0].group_path = {" ", ""};
  for (size_t i = 1; i < groups.size(); ++i) groups[i].group_path = {"G" + std::to_string(i)};
  std::vector<nlohmann::json> ops;
  build_group_placement_ops(ops, groups);
  ASSERT_EQ(ops.size(), 23u);
  EXPECT_EQ(ops.back()["groupName"], "G23");
}

TEST(LayerSelectionOps, ReadBackGivesTheHostRecord) {
  std::vector<nlohmann::json> ops;
  build_layer_selection_ops(ops, {full_candidate()});
  // Goes through text and back, as a stored operation would, so number types are those the JSON
  // parser picks and not those the builder left in memory.
  const auto s = parse_layer_selection_op(nlohmann::json::parse(ops[0].dump()));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->layer_id, "psd-layer-0123456789ab");
  EXPECT_EQ(s->layer_label, "Logo");
  EXPECT_EQ(s->layer_name, "Logo layer");
  EXPECT_EQ(s->kind, "text");
  EXPECT_EQ(s->group_path, (std::vector<std::string>{"Header", "Brand"}));
  EXPECT_EQ(s->stack_index, 7u);
  EXPECT_EQ(s->coverage_pct, 100u);
  EXPECT_EQ(s->next_sibling_layer_coverage_pct, 100u);
  // Exact equality holds because a float widened to double and printed in full narrows back to the
  // same float.
  EXPECT_EQ(s->bounds, box(0.1f, 0.1f, 0.5f, 0.5f));
  EXPECT_EQ(s->prev_sibling_layer_bounds, box(0.5f, 0.25f, 0.5f, 0.5f));
  EXPECT_FALSE(s->prev_sibling_layer_kind);
  ASSERT_EQ(s->next_sibling_context.size(), 1u);
  EXPECT_EQ(s->next_sibling_context[0].group_name, "Header");
  EXPECT_EQ(s->selection_run_id, 3u);
  const nlohmann::json host = host_layer_selection_value(*s);
  // The host value has five keys fewer than the stored operation's 28. The group record below
  // differs by the same five, 29 against 34.
  EXPECT_EQ(host.size(), 23u);
  // An absent value must be present as null. The value is const, and operator[] on a const object
  // requires the key to exist.
  EXPECT_TRUE(host["nextSiblingLayerId"].is_null());
}

// Starts from the smallest operation that is accepted and lets the extra keys overwrite it, so
// each case states only what it changes.
nlohmann::json stored_layer(const char* extra) {
  nlohmann::json op = nlohmann::json::parse(R"({"opType":"merge_layer_selection","layerId":"a","layerLabel":"b"})");
  op.update(nlohmann::json::parse(extra));
  return op;
}

TEST(LayerSelectionOps, ReadingBackIsExactAboutTheTypeAndTolerantOfTheRest) {
  // The operation type is compared exactly: other letter case or a trailing space refuses it. The
  // id and label must be strings with visible text, since the record can't do without them.
  // Everything else falls back to a default.
  EXPECT_FALSE(parse_layer_selection_op(stored_layer(R"({"opType":"Merge_Layer_Selection"})")));
  EXPECT_FALSE(parse_layer_selection_op(stored_layer(R"({"opType":"merge_layer_selection "})")));
  EXPECT_FALSE(parse_layer_selection_op(stored_layer(R"({"layerLabel":"  "})")));
  EXPECT_FALSE(parse_layer_selection_op(stored_layer(R"({"layerId":5})")));
  EXPECT_FALSE(parse_layer_selection_op(nlohmann::json::array()));
  // Bounds may also be a list of four numbers in the order x, y, width, height, while an object
  // with only x gives no bounds at all. Non-string path entries are skipped and the remaining ones
  // trimmed.
  const auto s = parse_layer_selection_op(stored_layer(
      R"({"coveragePct":50.0,"stackIndex":-1,"bounds":[0.5,0.5,0.25,0.25],"prevSiblingLayerBounds":{"x":1},)"
      R"("groupPath":[" A ",3,null,"B"],"kind":"",)"
      R"("nextSiblingContext":[{"itemType":"layer","groupPath":[]},{"groupPath":[]}]})"));
  ASSERT_TRUE(s);
  // 50.0 is parsed as a floating-point number, not an integer, so it counts as missing and gives 0
  // rather than 50. The negative stack index falls back to 0 in the same way.
  EXPECT_EQ(s->coverage_pct, 0u);
  EXPECT_EQ(s->stack_index, 0u);
  EXPECT_EQ(s->bounds, box(0.5f, 0.5f, 0.25f, 0.25f));
  EXPECT_FALSE(s->prev_sibling_layer_bounds);
  EXPECT_EQ(s->group_path, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(s->kind, "layer");
  EXPECT_EQ(s->layer_name, "b");
  // The second item has no itemType, which discards the valid first item too.
  EXPECT_TRUE(s->next_sibling_context.empty());  // one bad item empties the list
}

TEST(GroupPlacementOps, ReadingBack) {
  // A group name can't stand in for the path: with an empty path the operation is refused.
  const auto no_path = nlohmann::json::parse(R"({"opType":"merge_group_placement","groupName":"Header","groupPath":[]})");
  EXPECT_FALSE(parse_group_placement_op(no_path));
  const auto g = parse_group_placement_op(nlohmann::json::parse(
      R"({"opType":"merge_group_placement","groupPath":["A","B"],"groupCoveragePct":101,)"
      R"("prevSiblingGroupPath":[" x ","",  "y"]})"));
  ASSERT_TRUE(g);
  // With no groupName stored, the name comes from the last path entry, and 101 percent is cut to
  // 100.
  EXPECT_EQ(g->group_name, "B");
  EXPECT_EQ(g->group_coverage_pct, 100u);
  // The sibling path is trimmed and loses its blanks here, which makes up for the builder writing
  // it untouched.
  EXPECT_EQ(g->prev_sibling_group_path, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(host_group_placement_value(*g).size(), 29u);
}

// Each reader picks its own operation type out of the mixed list and passes over the others, the
// session entry included. Equal ids are not merged: both layers named "same" survive, in list
// order.
TEST(HostRecords, EveryAcceptedOperationComesBackInListOrder) {
  std::vector<nlohmann::json> ops{nlohmann::json{{"opType", "semantic_merge_session"}}};
  build_layer_selection_ops(ops, {named("same", "One"), named("same", "Two")});
  GroupPlacementCandidate g;
  g.group_path = {"G"};
  build_group_placement_ops(ops, {g});
  const auto layers = host_layer_selections(ops);
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0].layer_label, "One");
  EXPECT_EQ(layers[1].layer_label, "Two");
  EXPECT_EQ(host_group_placements(ops).size(), 1u);
}

TEST(LayerSelectionInput, CompactFormKeepsShortestSinglePrecisionAndDeclaredOrder) {
  MergeSemanticLayerSelectionInput c = named("a", "b");
  c.kind = "text";
  c.bounds = box(0.1f, 0.123f, 1, 0.5f);
  std::string out;
  ASSERT_TRUE(serialize_layer_selection_input(c, out));
  EXPECT_EQ(out,
            R"({"layerId":"a","label":"b","layerName":null,"groupPath":[],"stackIndex":null,)"
            R"("prevSiblingLayerId":null,"prevSiblingLayerName":null,"prevSiblingLayerLabel":null,)"
            R"("prevSiblingLayerKind":null,"prevSiblingLayerBounds":null,"prevSiblingLayerCoveragePct":null,)"
            R"("nextSiblingLayerId":null,"nextSiblingLayerName":null,"nextSiblingLayerLabel":null,)"
            R"("nextSiblingLayerKind":null,"nextSiblingLayerBounds":null,"nextSiblingLayerCoveragePct":null,)"
            R"("prevSiblingContext":[],"nextSiblingContext":[],"selectionRunId":null,"kind":"text",)"
            R"("bounds":{"x":0.1,"y":0.123,"width":1.0,"height":0.5},"coveragePct":null})");
  // The list is two equal objects plus two brackets and one comma, hence the 3 extra characters. A
  // space after the comma would break this.
  EXPECT_EQ(layer_selection_inputs_text({c, c})->size(), 2 * out.size() + 3);
  MergeSemanticLayerSelectionInput bad = c;
  bad.label = "\xff";
  std::string untouched = "x";
  // The byte 0xff is not valid UTF-8, so writing fails. The output string must keep its old
  // content, with no half-written object left in it.
  EXPECT_FALSE(serialize_layer_selection_input(bad, untouched));
  EXPECT_EQ(untouched, "x");
  // One bad candidate fails the whole list, even though the first could be written.
  EXPECT_FALSE(layer_selection_inputs_text({c, bad}));
}

TEST(LayerSelectionInput, KeysMatchExactly) {
  EXPECT_EQ(layer_selection_input_field("layerId"), LayerSelectionInputField::layer_id);
  EXPECT_EQ(layer_selection_input_field("coveragePct"), LayerSelectionInputField::coverage_pct);
  EXPECT_EQ(layer_selection_input_field("nextSiblingContext"), LayerSelectionInputField::next_sibling_context);
  // Other letter case or an underscore form is treated as an unknown key and maps to skip.
  EXPECT_EQ(layer_selection_input_field("LayerId"), LayerSelectionInputField::skip);
  EXPECT_EQ(layer_selection_input_field("layer_id"), LayerSelectionInputField::skip);
  // The cast relies on the fields being numbered from 0 without gaps up to the count. Going from
  // field to key and back catches a field whose key is missing from the lookup or shared with
  // another.
  for (size_t i = 0; i < kLayerSelectionInputFieldCount; ++i) {
    const auto f = static_cast<LayerSelectionInputField>(i);
    EXPECT_EQ(layer_selection_input_field(layer_selection_input_key(f)), f);
  }
}

}  // namespace
}  // namespace kelvo::semantic_merge
