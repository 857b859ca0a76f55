/*
 * Answers with the comparison of two stored versions' adapter hints, or null when either side ends
 * up with none. Control runs from argument checks through the history document to stored_hints for
 * each version, and falls back to capped_content and analysed when the stored operations do not
 * give layers for both. The two optional hint values are the shared state: the fallback fills them
 * in place, and the comparison at the end reads whatever they then hold. The cheap stored path
 * comes first because the fallback has to resolve snapshots and read whole file contents.
 */
#include "semantic_merge/commands/merge_hints.h"

#include <algorithm>

#include "analysis/psd/adapter_hint_operations.h"
#include "analysis/psd/adapter_merge_hints.h"
#include "analysis/psd/merge_hints_result.h"
#include "analysis/psd/psd_layer_analysis.h"
#include "base/io_error.h"
#include "core/argument_checks.h"
#include "core/argument_types.h"
#include "core/command_frame.h"
#include "history/documents/document_get.h"
#include "history/index/history_index_file.h"
#include "history/location/history_location_commands.h"
#include "history/versions/version_lookups.h"
#include "history/versions/version_read_content.h"
#include "semantic_merge/merge_inputs.h"
#include "semantic_merge/merge_versions.h"

namespace kelvo::semantic_merge {
namespace {

using analysis::psd::PsdLayerAnalysis;

// A version without recorded operations gives none here, which the caller treats as a request to
// analyse its content. Recorded operations may still produce hints with an empty layer list, a
// different case that keeps the other hints.
std::optional<PsdLayerAnalysis> stored_hints(std::string_view file, const history::LocalHistoryVersion& v) {
  if (!v.semantic_operations) return std::nullopt;
  return analysis::psd::adapter_hints_from_operations(file, *v.semantic_operations);
}

std::optional<PsdLayerAnalysis> analysed(std::string_view file, const history::LocalHistoryVersion& v,
                                         const std::string& content) {
  if (content.empty()) return std::nullopt;  // unreadable, or over the cap: no hints
  // An absent snapshot is handed on as none and not as an empty list, so the analysis can tell
  // fonts that were not recorded from a document recorded with no fonts.
  std::optional<std::vector<std::string>> fonts;
  if (v.fonts_snapshot) fonts = *v.fonts_snapshot;
  std::optional<std::vector<std::string>> assets;
  if (v.linked_assets) {
    // Creating the list before the loop keeps the same distinction for assets: a recorded list
    // with no entries arrives as an empty vector, not as none.
    assets.emplace();
    for (const auto& a : *v.linked_assets) assets->push_back(a.path);
  }
  return analysis::psd::analyze_psd_layers(file, content, fonts, assets);
}

// The version's content, at most kMergeHintsContentCap bytes; empty when larger or
// unreadable.
std::string capped_content(const AppState& state, const history::VersionSnapshotRef& where,
                           const history::LocalHistoryVersion& v, const history::HistoryStoragePoolsConfig& config) {
  // One byte beyond the cap is requested so that the size check can tell a full file from a cut
  // one: 67108864 bytes are kept, while 67108865 are cleared instead of being analysed as a
  // truncated document.
  std::string content = history::version_read_content(state, where, v.cloud_version_id, kMergeHintsContentCap + 1,
                                                      config);
  if (content.size() > kMergeHintsContentCap) content.clear();
  return content;
}

}  // namespace

Result<JsonText> history_get_adapter_merge_hints(AppState& state, const std::string& drive_id,
                                                 const std::string& file_name, const std::string& source_version_id,
                                                 const std::string& target_version_id) {
  auto drive_file = validate_drive_file_args(drive_id, file_name);
  if (!drive_file) return std::move(drive_file).take_failure();
  const auto& [drive, file] = *drive_file;
  auto source_id = HistoryItemIdRule::check(source_version_id);
  if (!source_id) return std::move(source_id).take_failure();
  auto target_id = HistoryItemIdRule::check(target_version_id);
  if (!target_id) return std::move(target_id).take_failure();
  // This test stands before the command frame, so another file type gets its null without the
  // history being loaded or its versions looked up; unknown version ids go unnoticed in that case.
  if (!is_psd_file_name(file)) return JsonText{"null"};

  auto frame = CommandFrame::enter(state, {history::history_index_ensure});
  if (!frame) return std::move(frame).take_failure();
  constexpr history::LocalHistoryGetOptions kView{.resolve_pool_refs = true};
  auto doc = history::local_history_get(state, drive, file, kView);
  if (!doc) return failure(io_error_code(doc.error()));
  // source and target are plain pointers looked up in *doc, so doc has to stay alive and
  // unmodified for as long as they are used below.
  const history::LocalHistoryVersion* source = merge_version(*doc, *source_id);
  if (!source) return failure("version_not_found");
  const history::LocalHistoryVersion* target = merge_version(*doc, *target_id);
  if (!target) return failure("version_not_found");

  std::optional<PsdLayerAnalysis> source_hints = stored_hints(file, *source);
  std::optional<PsdLayerAnalysis> target_hints = stored_hints(file, *target);
  // Hints that exist but list no layers count as incomplete, so a version whose operations only
  // mention fonts still leads to the content path.
  const bool both_layered =
      source_hints && target_hints && !source_hints->layers.empty() && !target_hints->layers.empty();
  // One incomplete version is enough to resolve and read both, so a snapshot that fails to resolve
  // ends the call even if it belongs to the version whose hints were already complete.
  if (!both_layered) {
    const auto config = history::get_history_storage_pools_config(state);
    auto source_where = history::resolve_version_snapshot(state.root, *doc, drive, file, *source_id);
    if (!source_where) return std::move(source_where).take_failure();
    const std::string source_content = capped_content(state, *source_where, *source, config);
    auto target_where = history::resolve_version_snapshot(state.root, *doc, drive, file, *target_id);
    if (!target_where) return std::move(target_where).take_failure();
    const std::string target_content = capped_content(state, *target_where, *target, config);
    // The tuples hold pointers, so assigning through hints changes source_hints and target_hints
    // themselves. A version that already has layers passes both tests below untouched.
    for (auto [hints, version, content] : {std::tuple{&source_hints, source, &source_content},
                                           std::tuple{&target_hints, target, &target_content}}) {
      if (!*hints) *hints = analysed(file, *version, *content);
      if (*hints && (*hints)->layers.empty()) {
        // Only the layers are taken from the fresh analysis; the other hints keep their stored
        // values. When the content is empty, analysed gives none and the stored hints stay without
        // layers.
        if (auto fresh = analysed(file, *version, *content)) (*hints)->layers = std::move(fresh->layers);
      }
    }
  }
  if (!source_hints || !target_hints) return JsonText{"null"};
  return JsonText{analysis::psd::adapter_merge_hints_result_text(
      analysis::psd::compare_adapter_hints(*source_hints, *target_hints))};
}

}  // namespace kelvo::semantic_merge
