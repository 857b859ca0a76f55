#include "history/hooks/adapter_diff_hints.h"

#include <span>
#include <algorithm>
#include <numeric>
#include <utility>

#include "base/json_object_list.h"
#include "base/utf8.h"
#include "history/documents/version_id_table.h"
#include "history/versions/semantic_operation_lists.h"
#include "history/versions/version_lookups.h"
#include "history/versions/version_paths.h"
#include "history/versions/version_prior_content.h"
#include "history/versions/version_read_content.h"

namespace kelvo::history {

namespace {

constexpr int kContentReadsPerPass = 6;
constexpr std::string_view kAdapterDiffHint = "adapter_diff_hint";

bool has_adapter_diff_hint(const SemanticOperations& operations) {
  for (const nlohmann::json& op : operations) {
    if (!op.is_object()) continue;
    auto it = op.find("opType");
    if (it == op.end() || !it->is_string()) continue;
    const std::string& kind = it->get_ref<const std::string&>();
    if (kind.size() != kAdapterDiffHint.size()) continue;
    bool same = true;
    for (size_t i = 0; i < kind.size() && same; ++i) {
      char c = kind[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == kAdapterDiffHint[i];
    }
    if (same) return true;
  }
  return false;
}

// Positions of the versions, oldest first; equal times keep document order.
std::vector<size_t> chronological_positions(std::span<const LocalHistoryVersion> versions) {
  std::vector<size_t> order(versions.size());
  // Newest first throughout, as a document is stored, no two at one time: the reverse.
  bool newest_first = true;
  for (size_t i = 1; i < versions.size() && newest_first; ++i)
    newest_first = versions[i - 1].timestamp_ms > versions[i].timestamp_ms;
  if (newest_first) {
    std::iota(order.rbegin(), order.rend(), size_t{0});
    return order;
  }
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return versions[a].timestamp_ms < versions[b].timestamp_ms; });
  return order;
}

struct HintPass {
  const AppState& state;
  const HistoryStoragePoolsConfig& config;
  const AdapterHintAnalysis& analysis;
  LocalHistory& doc;
  int budget = kContentReadsPerPass;

  // The hints from the version's content, merged over its change operations; none
  // when nothing could be computed.
  std::optional<SemanticOperations> from_content(const LocalHistoryVersion& v) {
    auto location = resolve_snapshot_of_version(state.root, doc.drive_id, doc.file_name, first_of_id(v));
    --budget;
    if (!location.ok()) return std::nullopt;
    const std::string content =
        version_read_content(state, *location, location->cloud_version_id, kPriorContentCap, config);
    if (content.empty()) return std::nullopt;
    const std::optional<SemanticOperations> previous_list =
        previous != nullptr ? std::optional<SemanticOperations>(*previous) : std::nullopt;
    auto hints = analysis.compute_adapter_diff_hints(doc.file_name, content, v.fonts_snapshot, v.linked_assets,
                                                     previous_list);
    if (!hints) return std::nullopt;
    return merge_semantic_operations(semantic_operations_keep_changes(v.semantic_operations.value_or(
                                         SemanticOperations{})),
                                     std::move(hints));
  }

  // The version's operations followed by their differences from the previous
  // version's hints; none when there is nothing to add.
  std::optional<SemanticOperations> from_difference(const LocalHistoryVersion& v) const {
    if (!v.semantic_operations || v.semantic_operations->empty() || has_adapter_diff_hint(*v.semantic_operations))
      return std::nullopt;
    if (previous == nullptr || previous_needs_hints()) return std::nullopt;
    auto differences = analysis.diff_adapter_hint_operations(doc.file_name, *v.semantic_operations, *previous);
    if (!differences || differences->empty()) return std::nullopt;
    SemanticOperations list = *v.semantic_operations;
    list.insert(list.end(), std::make_move_iterator(differences->begin()),
                std::make_move_iterator(differences->end()));
    return json_object_list_bounded(std::move(list));
  }

  // The first version of `v`'s id, whose content a look-up by id reads: found in a
  // table of the ids made at the first content read of the pass (a walk of the list
  // for each of them would compare every id before it). The pass changes no id.
  const LocalHistoryVersion& first_of_id(const LocalHistoryVersion& v) {
    if (!ids) {
      ids.emplace(doc.versions);
      for (size_t i = 0; i < doc.versions.size(); ++i) (void)ids->add(i);
    }
    return doc.versions[ids->find(v.id)];
  }
  std::optional<VersionIdTable> ids;

  // The operations of `v`, read only (null: none).
  static const SemanticOperations* operations_of(const LocalHistoryVersion& v) {
    return v.semantic_operations ? &*v.semantic_operations : nullptr;
  }

  // Whether the version before in time still needs hints: the answer already given
  // for its operations when the pass asked it there (it depends on them alone).
  bool previous_needs_hints() const {
    if (!previous_needs) previous_needs = analysis.needs_adapter_hints(doc.file_name, previous);
    return *previous_needs;
  }

  bool run() {
    bool changed = false;
    for (size_t at : chronological_positions(doc.versions)) {
      LocalHistoryVersion& v = doc.versions[at];
      std::optional<bool> needs;  // asked only where the content route may be taken
      if (budget > 0 && !trim_unicode_whitespace(v.snapshot_rel).empty())
        needs = analysis.needs_adapter_hints(doc.file_name, operations_of(v));
      if (needs.value_or(false) && !analysis.holds_content_hints(doc.file_name, operations_of(v))) {
        if (auto list = from_content(v); list && (v.semantic_operations != list || v.semantic_mode != "adapter")) {
          v.semantic_operations = std::move(list);
          v.semantic_mode = "adapter";
          became_previous(v, std::nullopt);
          changed = true;
          if (changed_positions) changed_positions->push_back(at);
          continue;
        }
      } else if (auto list = from_difference(v)) {
        v.semantic_operations = std::move(list);
        became_previous(v, std::nullopt);
        changed = true;
        if (changed_positions) changed_positions->push_back(at);
        continue;
      }
      became_previous(v, needs);
    }
    return changed;
  }

  // `v` is the version before the next in time, with whether its operations need
  // hints when that was asked of them as they now are.
  void became_previous(const LocalHistoryVersion& v, std::optional<bool> needs) {
    previous = operations_of(v);
    previous_needs = needs;
  }

  // The operations of the version before in time, in its record (each version is
  // changed only when the pass reaches it, so the list stays where it is); null: none.
  const SemanticOperations* previous = nullptr;
  mutable std::optional<bool> previous_needs;  // needs_adapter_hints of `previous`, once asked
  std::vector<size_t>* changed_positions = nullptr;
};

}  // namespace

namespace {

const AdapterHintAnalysis* installed_analysis(const AppState& state) {
  return state.services ? state.services->find<AdapterHintAnalysis>() : nullptr;
}

}  // namespace

bool adapter_diff_hints_can_apply(const AppState& state, std::string_view file_name) {
  return is_psd_or_psb(file_name) && installed_analysis(state) != nullptr;
}

bool local_history_fill_adapter_diff_hints(const AppState& state, LocalHistory& doc,
                                           const HistoryStoragePoolsConfig& config,
                                           std::vector<size_t>* changed_positions, AdapterHintPassEnd* end) {
  if (end != nullptr) *end = {};
  if (!adapter_diff_hints_can_apply(state, doc.file_name)) return false;
  const AdapterHintAnalysis* analysis = installed_analysis(state);
  HintPass pass{state, config, *analysis, doc};
  pass.changed_positions = changed_positions;
  const bool changed = pass.run();
  if (end != nullptr) {
    end->reads_left = pass.budget;
    end->has_last = !doc.versions.empty();
    if (pass.previous != nullptr) end->last_operations = *pass.previous;
  }
  return changed;
}

bool adapter_diff_hints_leave_newest(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                     const LocalHistoryVersion& newest, const HistoryStoragePoolsConfig& config,
                                     AdapterHintPassEnd& end) {
  if (!adapter_diff_hints_can_apply(state, file_name)) return true;
  const AdapterHintAnalysis& analysis = *installed_analysis(state);
  const SemanticOperations* operations = HintPass::operations_of(newest);
  const auto ends_at_newest = [&] {
    end.has_last = true;
    end.last_operations = newest.semantic_operations ? std::optional(*newest.semantic_operations) : std::nullopt;
    return true;
  };
  // The content route, as the pass takes it: its version is found by its own record
  // and the pools alone.
  if (end.reads_left > 0 && !trim_unicode_whitespace(newest.snapshot_rel).empty() &&
      analysis.needs_adapter_hints(file_name, operations) && !analysis.holds_content_hints(file_name, operations)) {
    LocalHistory alone;
    alone.drive_id = std::string(drive_id);
    alone.file_name = std::string(file_name);
    alone.versions.push_back(newest);
    auto location = resolve_version_snapshot(state.root, alone, drive_id, file_name, newest.id);
    --end.reads_left;
    if (!location.ok()) return ends_at_newest();
    // Bytes read might give hints, not known without the analysis: left to the pass,
    // which reads them, without reading them here first (only a read that would have
    // failed, letting the version be left as it is, is given up).
    (void)config;
    return false;
  }
  // The difference route, from the last version's operations, as the pass takes it.
  if (!operations || operations->empty() || has_adapter_diff_hint(*operations)) return ends_at_newest();
  if (!end.has_last) return ends_at_newest();
  const SemanticOperations* previous = end.last_operations ? &*end.last_operations : nullptr;
  if (previous == nullptr || analysis.needs_adapter_hints(file_name, previous)) return ends_at_newest();
  auto differences = analysis.diff_adapter_hint_operations(file_name, *operations, *previous);
  if (differences && !differences->empty()) return false;
  return ends_at_newest();
}

}  // namespace kelvo::history
