// The merge hints of two layer analyses: the difference lists, the source-only layer
// candidates in their order, and the suggestion chosen by what was found.
#include "analysis/psd/adapter_merge_hints.h"

#include <gtest/gtest.h>

namespace kelvo::analysis::psd {
namespace {

// The adapter type is set because an analysis without one gives no hints at all, as the last test
// checks.
PsdLayerAnalysis analysis_of() {
  PsdLayerAnalysis a;
  a.adapter_type = "psd";
  return a;
}

// The label differs from the name so that a test can tell which of the two reached a candidate.
// The bounds are the same for each layer; a test that needs layers in different places moves them
// afterwards.
PsdLayerHint layer(std::string name, std::string kind, uint32_t coverage, std::vector<std::string> groups = {}) {
  PsdLayerHint h;
  h.layer_name = name;
  h.layer_label = name + " label";
  h.kind = std::move(kind);
  h.layer_id = psd_layer_id(name);
  h.group_path = std::move(groups);
  h.bounds = {0.0f, 0.0f, 0.5f, 0.5f};
  h.coverage_pct = coverage;
  h.stack_index = coverage;
  return h;
}

std::vector<std::string> names(const AdapterMergeHints& hints) {
  std::vector<std::string> out;
  for (const auto& c : hints.layer_candidates) out.push_back(c.layer_name);
  return out;
}

TEST(CompareAdapterHints, IdenticalAnalysesGiveTheLastSuggestion) {
  PsdLayerAnalysis a = analysis_of();
  a.text_snippets = {"Hello"};
  a.fonts = {"Arial"};
  a.layers = {layer("Hero", "asset", 40)};
  // An analysis compared with itself has no differences, so none of the earlier suggestions
  // applies and the closing one is given, not an empty text.
  const auto hints = compare_adapter_hints(a, a);
  ASSERT_TRUE(hints);
  EXPECT_EQ(hints->adapter_type, "psd");
  EXPECT_TRUE(hints->layer_candidates.empty());
  EXPECT_TRUE(hints->added_text_snippets.empty() && hints->removed_fonts.empty());
  EXPECT_EQ(hints->suggestion, "PSD 어댑터는 감지됐지만 지금 버전 쌍에서 바로 보여줄 semantic 후보는 많지 않아요.");
}

TEST(CompareAdapterHints, NamesDifferingInCaseMatchAndMovedLayersDoNot) {
  PsdLayerAnalysis source = analysis_of();
  PsdLayerAnalysis target = analysis_of();
  source.layers = {layer("HERO", "asset", 40, {"Top"})};
  // Both the layer name and the group name differ in case, and the two layers still match.
  target.layers = {layer("hero", "asset", 40, {"TOP"})};
  EXPECT_TRUE(compare_adapter_hints(source, target)->layer_candidates.empty());
  // The position is part of what makes two layers the same, so this small move turns the source
  // layer into a candidate.
  target.layers[0].bounds.x = 0.002f;  // two thousandths of the canvas
  const auto hints = compare_adapter_hints(source, target);
  ASSERT_EQ(hints->layer_candidates.size(), 1u);
  const AdapterLayerCandidate& c = hints->layer_candidates[0];
  EXPECT_EQ(c.id, source.layers[0].layer_id);
  EXPECT_EQ(c.label, "HERO label");
  EXPECT_EQ(c.change, "source_only");
  EXPECT_EQ(c.group_path, (std::vector<std::string>{"Top"}));
  EXPECT_EQ(c.coverage_pct, 40u);
  EXPECT_EQ(hints->suggestion,
            "PSD 레이어 후보를 찾았어요. 후보를 눌러 미리보기에서 바로 선택해 보고, 다음 단계에서 semantic merge로 "
            "이어갈 수 있어요.");
}

TEST(CompareAdapterHints, CandidatesTextFirstThenCoverageThenName) {
  PsdLayerAnalysis source = analysis_of();
  // "Text" with a capital does not get the place of a text layer: "Shout" comes second through its
  // coverage of 90, ahead of 80. Exact "text" comes first even with a coverage of 5. Equal
  // coverages are ordered by byte value, so A and B come before a.
  source.layers = {layer("Big", "asset", 80), layer("a", "asset", 20),        layer("B", "asset", 20),
                   layer("A", "asset", 20),   layer("Small text", "text", 5), layer("Shout", "Text", 90)};
  // "a" and "A" would share a signature in one place.
  for (size_t i = 0; i < source.layers.size(); ++i) source.layers[i].bounds.x = 0.01f * float(i);
  source.layers.push_back(source.layers[3]);  // a repeat of a signature
  const auto hints = compare_adapter_hints(source, analysis_of());
  EXPECT_EQ(names(*hints), (std::vector<std::string>{"Small text", "Shout", "Big", "A", "B", "a"}));
  // Sixty different names give sixty signatures, so the drop to 48 is the limit at work and not
  // the removal of repeats.
  PsdLayerAnalysis crowded = analysis_of();
  for (int i = 0; i < 60; ++i) crowded.layers.push_back(layer("L" + std::to_string(i), "asset", 10));
  EXPECT_EQ(compare_adapter_hints(crowded, analysis_of())->layer_candidates.size(), 48u);
}

TEST(CompareAdapterHints, SuggestionsForTextAndForFontsOrAssets) {
  PsdLayerAnalysis source = analysis_of();
  PsdLayerAnalysis target = analysis_of();
  // Added means present in the source and absent from the target. A font that just the target has
  // is therefore a removed one.
  target.fonts = {"Only Target"};
  auto hints = compare_adapter_hints(source, target);
  EXPECT_EQ(hints->removed_fonts, (std::vector<std::string>{"Only Target"}));
  EXPECT_EQ(hints->suggestion,
            "폰트 또는 링크 에셋 차이가 감지됐어요. PSD semantic merge 후보를 확인하며 영역 선택을 이어갈 수 있어요.");
  // The font difference is still there, so the new suggestion shows that text outranks fonts and
  // assets. The snippet is trimmed before it is listed.
  source.text_snippets = {" New "};
  hints = compare_adapter_hints(source, target);
  EXPECT_EQ(hints->added_text_snippets, (std::vector<std::string>{"New"}));
  EXPECT_EQ(hints->suggestion,
            "텍스트 레이어 후보가 감지됐어요. 현재는 semantic 단위 직접 병합 대신 영역 선택과 함께 참고할 수 있어요.");
  PsdLayerAnalysis blank;
  EXPECT_FALSE(compare_adapter_hints(blank, target));
  EXPECT_FALSE(compare_adapter_hints(source, blank));
  PsdLayerAnalysis psb = analysis_of();
  psb.adapter_type = "psb";
  // With two different types the hints carry the source's.
  EXPECT_EQ(compare_adapter_hints(psb, target)->adapter_type, "psb") << "the types are not compared";
}

}  // namespace
}  // namespace kelvo::analysis::psd
