// Adapter hint lists written from an analysis and read back, the display paths, the
// tolerant reader's rules, the merge hint records' two forms and the merge hints text.
#include "analysis/psd/adapter_hint_list.h"

#include <gtest/gtest.h>

#include "analysis/psd/adapter_hint_operations.h"
#include "analysis/psd/merge_hint_records.h"
#include "analysis/psd/merge_hints_result.h"
#include "support/psd_test_layers.h"

namespace kelvo::analysis::psd {
namespace {

using nlohmann::json;

// The id comes from the name alone, so two hints built with one name share an id. The bounds cover
// half the width and half the height, which is where the coverage of 25 comes from. The optional
// fields keep their defaults, so a test sets just those it wants to see written.
PsdLayerHint hint(std::string name, std::string kind = "asset") {
  PsdLayerHint h;
  h.layer_name = name;
  h.layer_label = name;
  h.kind = std::move(kind);
  h.layer_id = psd_layer_id(name);
  h.bounds = {0.1f, 0.25f, 0.5f, 0.5f};
  h.coverage_pct = 25;
  return h;
}

// Each optional field is set on one layer and left alone on the other, so a single list shows both
// the full and the shortest form of a layer object.
TEST(AdapterHintList, KeysOrderLabelsAndOptionalKeys) {
  PsdLayerAnalysis analysis;
  analysis.adapter_type = "psd";
  analysis.text_snippets = {"Hello"};
  analysis.fonts = {"ArialMT"};
  analysis.linked_assets = {"C:/work/brand/2024/logo.ai"};
  PsdLayerHint plain = hint("Plain");
  PsdLayerHint rich = hint("Rich", "text");
  rich.color_hex = "#ff0000";
  rich.opacity_pct = 40;
  rich.blend_mode = "mul";
  rich.has_effects = true;
  rich.has_mask = true;
  rich.group_path = {"Top", "Inner"};
  analysis.layers = {rich, plain};
  const auto list = adapter_hint_objects(analysis);
  // One document object comes first, then one object each for the text, the font and the asset,
  // then the two layers in the order the analysis holds them. The indexes below rely on that
  // order.
  ASSERT_EQ(list.size(), 6u);
  // nlohmann's default object type sorts its keys, so the dumped text is stable and can be
  // compared whole.
  EXPECT_EQ(list[0].dump(),
            R"({"adapterType":"psd","label":"semantic:PSD 어댑터","opType":"layered_document_hint","schema":1,)"
            R"("source":"psd_adapter"})");
  EXPECT_EQ(list[1]["label"], "change:텍스트 · Hello");
  EXPECT_EQ(list[2]["label"], "intent:폰트 · ArialMT");
  EXPECT_EQ(list[3]["label"], "change:링크 에셋 · brand/2024/logo.ai");
  // The sort goes by byte value and capitals come before small letters, which is why "opType"
  // stands ahead of "opacityPct".
  std::vector<std::string> keys;
  for (const auto& [key, value] : list[4].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"adapterType", "blendMode", "colorHex", "coveragePct", "groupPath",
                                            "hasEffects", "hasMask", "height", "kind", "label", "layerId",
                                            "layerLabel", "layerName", "opType", "opacityPct", "schema", "source",
                                            "stackIndex", "width", "x", "y"}));
  EXPECT_EQ(list[4]["label"], "change:텍스트 · Rich");
  // The float 0.1f is widened to a double before it is written, so its rounding error becomes
  // visible. Narrowing it again gives the same float, which the exact comparison after the round
  // trip needs.
  EXPECT_EQ(list[4]["x"].dump(), "0.10000000149011612");
  // Absent opacity and blend mode, and flags that are false, leave their keys out. The colour
  // differs: its key stays and holds null.
  EXPECT_FALSE(list[5].contains("opacityPct"));
  EXPECT_FALSE(list[5].contains("blendMode"));
  EXPECT_FALSE(list[5].contains("hasEffects"));
  EXPECT_FALSE(list[5].contains("hasMask"));
  EXPECT_TRUE(list[5]["colorHex"].is_null());
  EXPECT_EQ(list[5]["label"], "change:에셋 · Plain");
  // Written, then read back: the same analysis.
  EXPECT_EQ(adapter_hints_from_operations("a.psd", list), analysis);
}

// The extension decides whether there is a list at all. Bytes that are not a Photoshop document
// still give the document object, while a .png name gives no list.
TEST(AdapterHintList, ADocumentWithNothingGivesTheDocumentObjectAlone) {
  const auto list = adapter_hint_list("x.psd", "not a psd", std::nullopt, std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  EXPECT_FALSE(adapter_hint_list("x.png", "", std::nullopt, std::nullopt));
  const std::string psb = testing::make_test_layered_psd(100, 100, {testing::PsdTestLayer{}}, 3, 2);
  const auto from_psb = adapter_hint_list("x.psb", psb, std::vector<std::string>{"Arial"}, std::nullopt);
  ASSERT_TRUE(from_psb);
  // The document object and the font passed in make two; the layer of this psb adds no object.
  ASSERT_EQ(from_psb->size(), 2u);
  EXPECT_EQ((*from_psb)[1]["opType"], "font_face_hint");
  EXPECT_EQ((*from_psb)[1]["adapterType"], "psb");
}

// Kind words are matched after trimming and in any case. An empty or unknown kind such as "smart"
// falls back to the general word for a layer.
TEST(AdapterHintList, KindWordsAndDisplayPaths) {
  EXPECT_EQ(layer_kind_word(" TEXT "), "텍스트");
  EXPECT_EQ(layer_kind_word("group"), "그룹");
  EXPECT_EQ(layer_kind_word("shape"), "도형");
  EXPECT_EQ(layer_kind_word(""), "레이어");
  EXPECT_EQ(layer_kind_word("smart"), "레이어");
  // Backslashes count as separators and at most three segments are shown. Five segments, with the
  // drive as the first, give the last three here.
  EXPECT_EQ(linked_asset_display_path("C:\\a\\b\\c\\d.png"), "b/c/d.png");
  // Three segments give two, so the first one is dropped here as well, while a lone segment such
  // as "logo.png" or "C:" is kept.
  EXPECT_EQ(linked_asset_display_path("a/b/c"), "b/c");
  EXPECT_EQ(linked_asset_display_path("logo.png"), "logo.png");
  EXPECT_EQ(linked_asset_display_path("C:"), "C:");
  // Segments that are blank after trimming do not count, so nothing is left to show. In the next
  // path the doubled slashes vanish the same way, leaving x, y, z and w, of which the last three
  // stay.
  EXPECT_EQ(linked_asset_display_path(" // / "), "");
  EXPECT_EQ(linked_asset_display_path("/x//y///z/w/"), "y/z/w");
}

TEST(AdapterHintOperations, TolerantReading) {
  const json doc = {{"opType", "layered_document_hint"}};
  // Without x the layer has no usable bounds. It is skipped, and the document object beside it
  // still gives an analysis.
  const json no_x = {{"opType", "layer_object_hint"}, {"layerName", "A"}, {"y", 0}, {"width", 1}, {"height", 1}};
  EXPECT_TRUE(adapter_hints_from_operations("a.psd", {doc}));
  EXPECT_TRUE(adapter_hints_from_operations("a.psd", {doc, no_x})->layers.empty());
  // An analysis needs at least one object that can be read. A document object is enough, and so is
  // a good layer alone, as read_one below shows; a broken layer alone or an empty list gives none.
  EXPECT_FALSE(adapter_hints_from_operations("a.psd", {no_x}));
  EXPECT_FALSE(adapter_hints_from_operations("a.txt", {doc}));
  EXPECT_FALSE(adapter_hints_from_operations("a.psd", {}));
  // An object naming another format than the file's extension is passed over, which leaves nothing
  // to read here. Objects without adapterType, like doc itself, are accepted.
  json psb_doc = doc;
  psb_doc["adapterType"] = "psb";
  EXPECT_FALSE(adapter_hints_from_operations("a.psd", {psb_doc}));
  EXPECT_TRUE(adapter_hints_from_operations("a.psd", {json{{"opType", "  Layered_Document_HINT "}}}));
  const json base = {{"opType", "layer_object_hint"}, {"layerName", " L "}, {"x", 0}, {"y", 0},
                     {"width", 0.5},                 {"height", 0.5}};
  // Lays the changes over a good layer and reads it back alone. The changes must leave the layer
  // readable, since the result is used without a check.
  auto read_one = [&](json changes) {
    json op = base;
    op.update(changes);
    return adapter_hints_from_operations("a.psd", {op})->layers.at(0);
  };
  // Too large a whole number is cut to 100. A fraction type such as 2.0 or a negative number
  // counts as missing, and the coverage is then worked out from the bounds: 0.5 x 0.5 gives 25.
  EXPECT_EQ(read_one({{"coveragePct", 250}}).coverage_pct, 100u);
  EXPECT_EQ(read_one({{"coveragePct", 2.0}}).coverage_pct, 25u);
  EXPECT_EQ(read_one({{"coveragePct", -3}}).coverage_pct, 25u);
  // Full opacity is held as no value, the same state for which the writer leaves the key out.
  EXPECT_FALSE(read_one({{"opacityPct", 100}}).opacity_pct);
  EXPECT_EQ(read_one({{"opacityPct", 40}}).opacity_pct, 40u);
  // A colour needs the hash and six digits; it is trimmed and put in small letters. Any of the
  // other forms here loses the colour but not the layer.
  EXPECT_EQ(read_one({{"colorHex", " #AABBCC "}}).color_hex, "#aabbcc");
  EXPECT_FALSE(read_one({{"colorHex", "#abc"}}).color_hex);
  EXPECT_FALSE(read_one({{"colorHex", "aabbcc"}}).color_hex);
  // A flag is set by a JSON true, not by a string or a number that looks like one.
  EXPECT_FALSE(read_one({{"hasEffects", "true"}}).has_effects);
  EXPECT_FALSE(read_one({{"hasEffects", 1}}).has_effects);
  EXPECT_TRUE(read_one({{"hasMask", true}}).has_mask);
  // Fifteen names and two values that are not strings: the path is cut to twelve and the odd
  // values do not cost the layer.
  json path = json::array();
  for (int i = 0; i < 15; ++i) path.push_back("g" + std::to_string(i));
  path.push_back(nullptr);
  path.push_back(3);
  EXPECT_EQ(read_one({{"groupPath", path}}).group_path.size(), 12u);
  const auto blank_id = read_one({{"layerId", "   "}});
  // A blank id counts as missing. The fallback is built from the values after reading, so it takes
  // the trimmed name "L", the default kind "layer" and the coverage of 25 computed from the
  // bounds.
  EXPECT_EQ(blank_id.layer_id, psd_layer_fallback_id({}, "L", "layer", 25));
  EXPECT_EQ(blank_id.layer_name, "L");
  EXPECT_EQ(blank_id.kind, "layer");
  EXPECT_EQ(blank_id.layer_label, "L");
  EXPECT_EQ(read_one({{"stackIndex", 7}}).stack_index, 7u);
  const auto fonts = adapter_hints_from_operations(
      "a.psd", {json{{"opType", "font_face_hint"}, {"font", " Arial "}}, json{{"opType", "font_face_hint"}, {"font", "Arial"}},
                json{{"opType", "text_snippet_hint"}, {"text", ""}}});
  ASSERT_TRUE(fonts);
  // Fonts are trimmed before they are compared, so the two spellings become one. The empty snippet
  // is dropped.
  EXPECT_EQ(fonts->fonts, (std::vector<std::string>{"Arial"}));
  EXPECT_TRUE(fonts->text_snippets.empty());
}

// Unlike the tolerant reader, this one reports what is wrong. The item type and group path are
// required; the other fields may be missing and are written as null, in a fixed order that is not
// alphabetical.
TEST(MergeHintRecords, ItemForms) {
  auto item = read_sibling_context_hint_item(json{{"itemType", "anything"}, {"groupPath", json::array()}});
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(sibling_context_hint_item_text(*item),
            R"({"itemType":"anything","layerId":null,"layerName":null,"layerLabel":null,"layerKind":null,)"
            R"("layerBounds":null,"layerCoveragePct":null,"groupPath":[],"groupName":null,"groupBounds":null,)"
            R"("groupCoveragePct":null})");
  EXPECT_EQ(read_sibling_context_hint_item(json{{"itemType", "x"}}).error(), "missing field `groupPath`");
  EXPECT_EQ(read_sibling_context_hint_item(json::object()).error(), "missing field `itemType`");
  EXPECT_TRUE(read_sibling_context_hint_item(json::parse(R"({"itemType":"a","groupPath":[],"extra":{"x":1}})")));
  // The parser keeps the last of two equal keys, so the reader sees just the second id.
  EXPECT_EQ(read_sibling_context_hint_item(json::parse(R"({"itemType":"a","groupPath":[],"layerId":"1","layerId":"2"})"))
                ->layer_id,
            "2");
  // The coverage must be a whole number of 32 unsigned bits: 4294967296 is one too many, and 50.0
  // fails for being written as a fraction.
  for (const char* bad : {"4294967296", "-1", "12.5", "50.0"}) {
    EXPECT_FALSE(read_sibling_context_hint_item(
        json::parse(std::string(R"({"itemType":"a","groupPath":[],"layerCoveragePct":)") + bad + "}")))
        << bad;
  }
  // The largest 32-bit value passes unchanged; there is no cut to 100 here.
  EXPECT_EQ(read_sibling_context_hint_item(json::parse(R"({"itemType":"a","groupPath":[],"layerCoveragePct":4294967295})"))
                ->layer_coverage_pct,
            4294967295u);
  // An item may also be an array with its values in field order. The group path is the eighth and
  // must be an array, while the nulls stand for absent values.
  const json eleven = json::parse(R"(["layer",null,null,null,null,null,null,[],null,null,null])");
  EXPECT_TRUE(read_sibling_context_hint_item(eleven));
  json ten = eleven;
  ten.erase(ten.size() - 1);
  EXPECT_EQ(read_sibling_context_hint_item(ten).error(),
            "invalid length 10, expected struct SiblingContextHintItem with 11 elements");
  json twelve = eleven;
  twelve.push_back(nullptr);
  EXPECT_EQ(read_sibling_context_hint_item(twelve).error(), "invalid length 12, expected fewer elements in array");
  // The second item lacks its type, and that one failure refuses the whole list. An empty array is
  // a valid list, an object is not.
  const json list = json::parse(R"([{"itemType":"a","groupPath":[]},{"groupPath":[]},{"itemType":"c","groupPath":[]}])");
  EXPECT_FALSE(read_sibling_context_hint_items(list));
  EXPECT_TRUE(read_sibling_context_hint_items(json::array())->empty());
  EXPECT_FALSE(read_sibling_context_hint_items(json::object()));
}

TEST(MergeHintRecords, BoundsForms) {
  auto b = read_adapter_layer_bounds(json::parse(R"({"x":0,"y":0,"width":1,"height":1})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (AdapterLayerBounds{0, 0, 1, 1}));
  EXPECT_EQ(read_adapter_layer_bounds(json::parse(R"({"x":0,"y":0,"width":1})")).error(), "missing field `height`");
  EXPECT_FALSE(read_adapter_layer_bounds(json::parse(R"({"x":0,"y":0,"width":1,"height":null})")));
  // The second argument is the type name put into the message, so callers with another record can
  // reuse the reader.
  EXPECT_EQ(read_adapter_layer_bounds(json::parse("[0,0,1]"), "MergeRegionRect").error(),
            "invalid length 3, expected struct MergeRegionRect with 4 elements");
  // 1e39 fits a double but is beyond the largest float, about 3.4e38, so narrowing it gives
  // infinity, which is accepted.
  const auto huge = read_adapter_layer_bounds(json::parse(R"({"x":1e39,"y":0,"width":1,"height":1})"));
  ASSERT_TRUE(huge);
  EXPECT_TRUE(std::isinf(huge->x));
  const std::string text = adapter_layer_bounds_text(*huge);
  // JSON has no infinity, so it is written as null. Null is refused as a coordinate, so these
  // bounds cannot be read back from their text.
  EXPECT_EQ(text, R"({"x":null,"y":0.0,"width":1.0,"height":1.0})");
  EXPECT_FALSE(read_adapter_layer_bounds(json::parse(text)));
  // The text form writes the shortest digits of the float, 0.1, while the JSON value holds the
  // widened double. The two must not be compared as strings.
  EXPECT_EQ(adapter_layer_bounds_text({0.125f, 1, 0.1f, 0}), R"({"x":0.125,"y":1.0,"width":0.1,"height":0.0})");
  EXPECT_EQ(adapter_layer_bounds_value({0.1f, 0, 0, 0})["x"].dump(), "0.10000000149011612");
}

TEST(MergeHintsResult, WrittenWithEveryKey) {
  AdapterMergeHints hints;
  hints.adapter_type = "psd";
  // Empty lists and strings keep their keys, so a consumer can count on finding each one. Having
  // no hints is a different state and is written as null.
  EXPECT_EQ(adapter_merge_hints_text(hints),
            R"({"adapterType":"psd","suggestion":"","addedTextSnippets":[],"removedTextSnippets":[],"addedFonts":[],)"
            R"("removedFonts":[],"addedLinkedAssets":[],"removedLinkedAssets":[],"layerCandidates":[]})");
  AdapterLayerCandidate candidate;
  candidate.id = "psd-layer-000000000000";
  candidate.change = "source_only";
  candidate.bounds = {0, 0, 1, 1};
  EXPECT_EQ(adapter_layer_candidate_text(candidate),
            R"({"id":"psd-layer-000000000000","label":"","layerName":"","groupPath":[],"stackIndex":0,"kind":"",)"
            R"("change":"source_only","bounds":{"x":0.0,"y":0.0,"width":1.0,"height":1.0},"coveragePct":0})");
  EXPECT_EQ(adapter_merge_hints_result_text(std::nullopt), "null");
}

}  // namespace
}  // namespace kelvo::analysis::psd
