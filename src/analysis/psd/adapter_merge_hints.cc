/*
 * Compares two layer analyses in one direction, as a merge of the first into the second would see
 * them. compare_adapter_hints gets its text, font and asset lists from string_list_difference and
 * its layer candidates from source_only_layers, which ranks and caps what candidate_of builds. The
 * suggestion is chosen last, because it depends on which of those lists came out empty. Nothing is
 * kept between calls and both analyses are only read.
 */
#include "analysis/psd/adapter_merge_hints.h"

#include <algorithm>
#include <unordered_set>

#include "analysis/psd/adapter_diff_hints.h"

namespace kelvo::analysis::psd {
namespace {

constexpr std::string_view kLayersFound =
    "PSD 레이어 후보를 찾았어요. 후보를 눌러 미리보기에서 바로 선택해 보고, 다음 단계에서 semantic merge로 이어갈 수 "
    "있어요.";
constexpr std::string_view kTextFound =
    "텍스트 레이어 후보가 감지됐어요. 현재는 semantic 단위 직접 병합 대신 영역 선택과 함께 참고할 수 있어요.";
constexpr std::string_view kFontsOrAssetsFound =
    "폰트 또는 링크 에셋 차이가 감지됐어요. PSD semantic merge 후보를 확인하며 영역 선택을 이어갈 수 있어요.";
constexpr std::string_view kLittleFound =
    "PSD 어댑터는 감지됐지만 지금 버전 쌍에서 바로 보여줄 semantic 후보는 많지 않아요.";

AdapterLayerCandidate candidate_of(const PsdLayerHint& layer) {
  return {.id = layer.layer_id,
          .label = layer.layer_label,
          .layer_name = layer.layer_name,
          .group_path = layer.group_path,
          .stack_index = layer.stack_index,
          .kind = layer.kind,
          .change = "source_only",
          .bounds = layer.bounds,
          .coverage_pct = layer.coverage_pct};
}

std::vector<AdapterLayerCandidate> source_only_layers(const PsdLayerAnalysis& source,
                                                      const PsdLayerAnalysis& target) {
  // One set does two jobs: it starts with the target's signatures and then takes in the source's
  // as they are met. The insert below therefore fails both for a layer the target has and for a
  // repeat within the source: target A with source A, B, B gives a single B.
  std::unordered_set<std::string> seen;
  for (const PsdLayerHint& layer : target.layers) seen.insert(psd_layer_signature(layer));
  std::vector<AdapterLayerCandidate> out;
  for (const PsdLayerHint& layer : source.layers) {
    if (seen.insert(psd_layer_signature(layer)).second) out.push_back(candidate_of(layer));
  }
  // The ranking must come before the cut, so that the lowest ranked candidates are the ones
  // dropped. A text layer covering 2 goes ahead of a layer of another kind covering 90, and layers
  // equal in all three keys keep the source's order.
  std::stable_sort(out.begin(), out.end(), [](const AdapterLayerCandidate& a, const AdapterLayerCandidate& b) {
    const bool at = a.kind == "text";
    const bool bt = b.kind == "text";
    if (at != bt) return at;
    if (a.coverage_pct != b.coverage_pct) return a.coverage_pct > b.coverage_pct;
    return a.layer_name < b.layer_name;
  });
  if (out.size() > kMergeHintCandidatesMax) out.resize(kMergeHintCandidatesMax);
  return out;
}

}  // namespace

std::optional<AdapterMergeHints> compare_adapter_hints(const PsdLayerAnalysis& source,
                                                       const PsdLayerAnalysis& target) {
  if (source.adapter_type.empty() || target.adapter_type.empty()) return std::nullopt;
  AdapterMergeHints hints;
  hints.adapter_type = source.adapter_type;
  std::tie(hints.added_text_snippets, hints.removed_text_snippets) =
      string_list_difference(source.text_snippets, target.text_snippets, true);
  std::tie(hints.added_fonts, hints.removed_fonts) = string_list_difference(source.fonts, target.fonts, true);
  std::tie(hints.added_linked_assets, hints.removed_linked_assets) =
      string_list_difference(source.linked_assets, target.linked_assets, true);
  hints.layer_candidates = source_only_layers(source, target);
  // The first match wins, so one layer candidate hides text and font differences from the
  // suggestion, though their lists are still returned.
  if (!hints.layer_candidates.empty()) {
    hints.suggestion = kLayersFound;
  } else if (!hints.added_text_snippets.empty() || !hints.removed_text_snippets.empty()) {
    hints.suggestion = kTextFound;
  } else if (!hints.added_fonts.empty() || !hints.removed_fonts.empty() || !hints.added_linked_assets.empty() ||
             !hints.removed_linked_assets.empty()) {
    hints.suggestion = kFontsOrAssetsFound;
  } else {
    hints.suggestion = kLittleFound;
  }
  return hints;
}

}  // namespace kelvo::analysis::psd
