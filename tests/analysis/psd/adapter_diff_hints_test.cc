// The differences between two layer analyses as diff hints: snippets classified as
// added, removed or replaced, layers added, removed, renamed and recoloured, added
// fonts and linked assets, the cap of 24, and the version's whole list from its bytes.
#include "analysis/psd/adapter_diff_hints.h"

#include <gtest/gtest.h>

#include "analysis/psd/adapter_hint_list.h"
#include "support/psd_test_layers.h"

namespace kelvo::analysis::psd {
namespace {

using nlohmann::json;

// The format must be set: analyses of different formats, or of none, are not compared at all.
PsdLayerAnalysis analysis_of(std::vector<std::string> snippets = {}) {
  PsdLayerAnalysis a;
  a.adapter_type = "psd";
  a.text_snippets = std::move(snippets);
  return a;
}

// The id comes from the name unless one is given, so two layers of the same name are taken as the
// same layer. The name and label start out equal, and a test changes one field to get one kind of
// difference. The bounds reappear as 100 and 500, in thousandths, in the layer signature.
PsdLayerHint layer(std::string name, std::string kind = "asset", std::string id = "") {
  PsdLayerHint h;
  h.layer_name = name;
  h.layer_label = name;
  h.kind = std::move(kind);
  h.layer_id = id.empty() ? psd_layer_id(name) : id;
  h.bounds = {0.1f, 0.1f, 0.5f, 0.5f};
  h.coverage_pct = 25;
  return h;
}

TEST(AdapterDiffHints, OneSnippetChangedIsClassified) {
  struct Case {
    std::vector<std::string> before, after;
    std::string change, key, label;
    std::optional<std::string> was, now;
  };
  // With one changed snippet on each side the pair is compared as text, and the part that differs
  // is reported: "Hello world" less "Hello" leaves "world", without the blank.
  const Case cases[] = {
      {{"Hello"}, {"Hello world"}, "added", "text:add", "텍스트 추가 · world", std::nullopt, "world"},
      {{"Red, Blue"}, {"Red"}, "removed", "text:remove", "텍스트 제거 · Blue", "Blue", std::nullopt},
      {{"abc"}, {"xyz"}, "modified", "text:replace", "텍스트 변경 · xyz", "abc", "xyz"},
  };
  for (const Case& c : cases) {
    // The newer analysis comes first. Swapping the two would turn additions into removals.
    const auto hints = diff_psd_text_fonts_assets(analysis_of(c.after), analysis_of(c.before));
    ASSERT_EQ(hints.size(), 1u) << c.label;
    const json& h = hints[0];
    EXPECT_EQ(h["change"], c.change);
    EXPECT_EQ(h["targetKind"], "text");
    EXPECT_EQ(h["targetKey"], c.key);
    EXPECT_EQ(h["label"], c.label);
    // The key is tested before it is read, because operator[] on a const json has undefined
    // behaviour when the key is missing.
    EXPECT_EQ(h.contains("before") ? std::optional<std::string>(h["before"]) : std::nullopt, c.was) << c.label;
    EXPECT_EQ(h.contains("after") ? std::optional<std::string>(h["after"]) : std::nullopt, c.now) << c.label;
    EXPECT_FALSE(h.contains("layerId"));
  }
}

TEST(AdapterDiffHints, TheObjectsKeysAndFixedValues) {
  const auto hints = diff_psd_text_fonts_assets(analysis_of({"Hello world"}), analysis_of({"Hello"}));
  ASSERT_EQ(hints.size(), 1u);
  // nlohmann::json keeps object keys sorted, so the expected text is in alphabetical order, not in
  // the order the fields were set.
  EXPECT_EQ(hints[0].dump(),
            R"({"adapterType":"psd","after":"world","change":"added","label":"텍스트 추가 · world",)"
            R"("opType":"adapter_diff_hint","schema":1,"source":"psd_adapter","targetKey":"text:add",)"
            R"("targetKind":"text"})");
}

TEST(AdapterDiffHints, SeveralSnippetsAreListedOneByOne) {
  // "keep" is on both sides and drops out. Two additions against one removal can't be paired, so
  // each snippet gets its own hint, additions first.
  const auto hints = diff_psd_text_fonts_assets(analysis_of({"keep", "one", "two"}), analysis_of({"keep", "gone"}));
  ASSERT_EQ(hints.size(), 3u);
  EXPECT_EQ(hints[0]["targetKey"], "text:one");
  EXPECT_EQ(hints[1]["targetKey"], "text:two");
  EXPECT_EQ(hints[2]["targetKey"], "text:gone");
  EXPECT_EQ(hints[2]["label"], "텍스트 제거 · gone");
  EXPECT_EQ(hints[2]["before"], "gone");
  const std::string long_text(60, 'a');
  // The second snippet keeps the long one from being treated as a single change. The label is
  // shortened to 43 characters and an ellipsis, while the key holds all 60.
  const auto shown = diff_psd_text_fonts_assets(analysis_of({long_text, "b"}), analysis_of());
  EXPECT_EQ(shown[0]["label"], "텍스트 추가 · " + std::string(43, 'a') + "…");
  EXPECT_EQ(shown[0]["targetKey"], "text:" + long_text);
}

TEST(AdapterDiffHints, LayersRecolouredEditedRenamedAddedAndRemoved) {
  PsdLayerAnalysis before = analysis_of();
  PsdLayerAnalysis after = analysis_of();
  // Fixed ids keep each layer paired with its later self, whatever else about it changes.
  PsdLayerHint tint = layer("Tint", "asset", "psd-layer-000000000001");
  tint.color_hex = "#112233";
  PsdLayerHint tint_now = tint;
  tint_now.color_hex = "#445566";
  // The kind is compared without its blanks and capitals, so this counts as a text layer: its new
  // label is reported as edited text, where the same change to the asset layer below is a rename.
  PsdLayerHint title = layer("Title", " Text ", "psd-layer-000000000002");
  PsdLayerHint title_now = title;
  title_now.layer_label = "Title · New words";
  PsdLayerHint logo = layer("Logo", "asset", "psd-layer-000000000003");
  PsdLayerHint logo_now = logo;
  logo_now.layer_label = "Brand";
  // "Old" is only in the first list and "Caption" only in the second. Their hints come first,
  // addition before removal, and the changed layers follow in list order.
  before.layers = {tint, title, logo, layer("Old")};
  after.layers = {tint_now, title_now, logo_now, layer("Caption", "text")};
  const auto hints = diff_psd_text_fonts_assets(after, before);
  ASSERT_EQ(hints.size(), 5u);
  EXPECT_EQ(hints[0]["label"], "텍스트 추가 · Caption");
  EXPECT_EQ(hints[0]["targetKind"], "text_layer");
  EXPECT_EQ(hints[0]["layerName"], "Caption");
  EXPECT_EQ(hints[1]["label"], "레이어 제거 · Old");
  EXPECT_EQ(hints[1]["change"], "removed");
  EXPECT_EQ(hints[1]["before"], "Old");
  EXPECT_EQ(hints[2]["label"], "색상 변경 · Tint · #112233 → #445566");
  EXPECT_EQ(hints[2]["targetKind"], "color");
  EXPECT_EQ(hints[2]["targetKey"], "id:psd-layer-000000000001");
  EXPECT_EQ(hints[2]["before"], "#112233");
  EXPECT_EQ(hints[2]["after"], "#445566");
  EXPECT_EQ(hints[3]["label"], "텍스트 수정 · Title · New words");
  EXPECT_EQ(hints[3]["change"], "modified");
  EXPECT_EQ(hints[3]["before"], "Title");
  EXPECT_EQ(hints[4]["label"], "레이어 이름 변경 · Logo → Brand");
  EXPECT_EQ(hints[4]["change"], "renamed");
}

TEST(AdapterDiffHints, FontsAndAssetsOnlyWhenAdded) {
  PsdLayerAnalysis before = analysis_of();
  PsdLayerAnalysis after = analysis_of();
  // The lost font and the lost asset have no hint of their own, so only two hints are expected.
  before.fonts = {"Gone"};
  after.fonts = {"Arial"};
  after.linked_assets = {"C:/work/brand/2024/logo.ai"};
  before.linked_assets = {"old.png"};
  const auto hints = diff_psd_text_fonts_assets(after, before);
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0]["targetKey"], "font:Arial");
  EXPECT_EQ(hints[0]["label"], "폰트 · Arial");
  // The key holds the whole path, while the label and the value show only its last three parts.
  EXPECT_EQ(hints[1]["targetKey"], "asset:C:/work/brand/2024/logo.ai");
  EXPECT_EQ(hints[1]["label"], "링크 에셋 · brand/2024/logo.ai");
  EXPECT_EQ(hints[1]["after"], "brand/2024/logo.ai");
  before.fonts = {"Arial", "Gone"};
  before.linked_assets = after.linked_assets;
  EXPECT_TRUE(diff_psd_text_fonts_assets(after, before).empty()) << "a removed font gives nothing";
}

TEST(AdapterDiffHints, AtMost24AndOnlyBetweenOneFormat) {
  // Thirty snippets more than fill the list, so the font, which comes after the texts, finds no
  // room.
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back("snippet " + std::to_string(i));
  PsdLayerAnalysis after = analysis_of(many);
  after.fonts = {"Arial"};
  const auto hints = diff_psd_text_fonts_assets(after, analysis_of());
  ASSERT_EQ(hints.size(), 24u);
  for (const json& h : hints) EXPECT_EQ(h["targetKind"], "text");
  PsdLayerAnalysis psb = analysis_of({"x"});
  psb.adapter_type = "psb";
  EXPECT_TRUE(diff_psd_text_fonts_assets(psb, analysis_of()).empty());
  // Both sides match here, but an empty format is still refused.
  PsdLayerAnalysis untyped = analysis_of({"x"});
  untyped.adapter_type.clear();
  EXPECT_TRUE(diff_psd_text_fonts_assets(untyped, untyped).empty());
  // The list already holds 24 entries, so the push must leave it as it is.
  std::vector<json> full(24);
  push_adapter_diff_hint(full, {.adapter_type = "psd", .change = "added"});
  EXPECT_EQ(full.size(), 24u);
}

TEST(AdapterDiffHints, PushWritesOptionalValuesOnlyWhenNotBlank) {
  std::vector<json> list;
  // Blank values are dropped along with missing ones, but a value that is kept is not trimmed: "
  // Name " stays as it is.
  push_adapter_diff_hint(list, {.adapter_type = "psd",
                                .change = "added",
                                .target_kind = "layer",
                                .target_key = "k",
                                .label = "l",
                                .layer_id = " ",
                                .layer_name = " Name ",
                                .before = "",
                                .after = std::nullopt});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].contains("layerId"));
  EXPECT_EQ(list[0]["layerName"], " Name ");
  EXPECT_FALSE(list[0].contains("before"));
  EXPECT_FALSE(list[0].contains("after"));
}

TEST(ClassifyTextChange, PartsTrimmedOfSeparators) {
  EXPECT_EQ(classify_text_change("", " new "),
            (TextChange{"added", "텍스트 추가", "text:add", "new", std::nullopt, "new"}));
  EXPECT_EQ(classify_text_change("old", " "),
            (TextChange{"removed", "텍스트 제거", "text:remove", "old", "old", std::nullopt}));
  // Taking "Blue" out leaves "Red · ", and the separator at the edge goes with the blanks.
  EXPECT_EQ(classify_text_change("Blue", "Red · Blue").text, "Red") << "a part before the text";
  // Only separators at the ends go; the semicolon between B and C stays.
  EXPECT_EQ(classify_text_change("A", "A | B; C /").text, "B; C");
  EXPECT_EQ(classify_text_change("A", "A , ").text, ",") << "only separators: blanks trimmed alone";
  // The old text lies in the middle, with new text on both sides, so there is no single added part
  // and it counts as a replacement.
  EXPECT_EQ(classify_text_change("ab", "xaby").change, "modified");
  EXPECT_EQ(classify_text_change("same", "same").change, "modified");
}

TEST(StringListDifference, TrimmedInOrderAndCapped) {
  // Entries are compared after trimming, so "c" and "c " match, and blank ones are ignored. The
  // newer list comes first.
  const auto [added, removed] = string_list_difference({" a ", "", "b", "c"}, {"c ", " ", "d"}, false);
  EXPECT_EQ(added, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(removed, (std::vector<std::string>{"d"}));
  std::vector<std::string> many;
  for (int i = 0; i < 60; ++i) many.push_back(std::to_string(i));
  EXPECT_EQ(string_list_difference(many, {}, false).first.size(), 24u);
  // The last argument doubles the cap from 24 to 48.
  EXPECT_EQ(string_list_difference(many, {}, true).first.size(), 48u);
}

TEST(PsdLayerKeys, IdThenStackThenSignature) {
  PsdLayerHint h = layer("Hero", "asset", " psd-layer-abc ");
  EXPECT_EQ(psd_layer_key(h), "id:psd-layer-abc");
  // A blank id counts as none, so the key falls back to the group path and stack position. Path
  // parts are trimmed and put in lower case, and empty ones dropped: "top/inner".
  h.layer_id = " ";
  h.group_path = {" Top ", "", "Inner"};
  h.stack_index = 7;
  EXPECT_EQ(psd_layer_key(h), "stack:top/inner:7");
  // The stack index is still 7, but without a group path it is not used and the signature becomes
  // the key.
  h.group_path.clear();
  h.layer_name = " Hero ";
  EXPECT_EQ(psd_layer_key(h), "legacy:|hero|asset|100|100|500|500");
  // A bound that is not a number becomes 0, and one too large for an int is held at 2147483647
  // instead of overflowing.
  h.bounds.x = std::numeric_limits<float>::quiet_NaN();
  h.bounds.width = 1e12f;
  EXPECT_EQ(psd_layer_signature(h), "|hero|asset|0|100|2147483647|500");
  // When two layers share a key, the first one keeps it and the key is listed once.
  const auto index = index_psd_layers_by_key({layer("A", "asset", "same"), layer("B", "asset", "same")});
  ASSERT_EQ(index.keys, (std::vector<std::string>{"id:same"}));
  EXPECT_EQ(index.by_key.at("id:same")->layer_name, "A");
}

TEST(ShortTextPreview, WordsJoinedAndCut) {
  EXPECT_EQ(short_text_preview("  two\n words\t"), "two words");
  EXPECT_EQ(short_text_preview(std::string(44, 'x')), std::string(44, 'x'));
  // One character over the limit of 44 costs two: 43 are kept and the ellipsis makes 44 again.
  EXPECT_EQ(short_text_preview(std::string(45, 'x')), std::string(43, 'x') + "…");
}

TEST(ComputeAdapterDiffHints, TheHintListThenItsDifferencesFromThePredecessor) {
  testing::PsdTestLayer hero;
  hero.name = "Hero";
  hero.width = 20;
  hero.rgba = {255, 0, 0, 255};
  const std::string red = testing::make_test_layered_psd(40, 20, {hero});
  // Only the colour changes between the two documents, so the second can add exactly one
  // difference.
  hero.rgba = {0, 0, 255, 255};
  const std::string blue = testing::make_test_layered_psd(40, 20, {hero});

  EXPECT_FALSE(compute_adapter_diff_hints("poster.png", red, std::nullopt, std::nullopt, std::nullopt));
  const auto first = compute_adapter_diff_hints("poster.psd", red, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, *adapter_hint_list("poster.psd", red, std::nullopt, std::nullopt))
      << "without a predecessor the hint list alone";
  // The predecessor is given as its stored hints, not its bytes, so the layers to compare with are
  // read back from that list.
  const auto second = compute_adapter_diff_hints("poster.psd", blue, std::nullopt, std::nullopt, first);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), first->size() + 1);
  EXPECT_EQ(second->back()["opType"], "adapter_diff_hint");
  EXPECT_EQ(second->back()["label"], "색상 변경 · Hero · #ff0000 → #0000ff");
  // The object has none of a hint's fields, so there is nothing to compare with; the version's own
  // hints are still returned.
  const auto unreadable_before =
      compute_adapter_diff_hints("poster.psd", blue, std::nullopt, std::nullopt, std::vector<json>{json{{"a", 1}}});
  ASSERT_TRUE(unreadable_before);
  EXPECT_EQ(unreadable_before->size(), first->size()) << "a predecessor without hints gives no differences";
}

}  // namespace
}  // namespace kelvo::analysis::psd
