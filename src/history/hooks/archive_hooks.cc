#include "history/hooks/archive_hooks.h"

#include <string_view>
#include <unordered_map>

namespace kelvo::history {

HistoryDocumentChanges history_document_changes(const LocalHistory& before, const LocalHistory& after) {
  std::unordered_map<std::string_view, const LocalHistoryVersion*> loaded;
  loaded.reserve(before.versions.size());
  for (const LocalHistoryVersion& v : before.versions) loaded.emplace(v.id, &v);
  HistoryDocumentChanges changes;
  std::unordered_map<std::string_view, bool> kept;
  kept.reserve(after.versions.size());
  for (const LocalHistoryVersion& v : after.versions) {
    if (!kept.emplace(v.id, true).second) continue;
    auto was = loaded.find(v.id);
    if (was == loaded.end() || !(*was->second == v)) changes.written_version_ids.push_back(v.id);
  }
  for (const LocalHistoryVersion& v : before.versions) {
    if (!kept.contains(v.id)) {
      kept.emplace(v.id, false);
      changes.removed_version_ids.push_back(v.id);
    }
  }
  return changes;
}

void timeline_archive_sync_changes_after_history_write(const AppState& state, const LocalHistory& doc,
                                                       const HistoryDocumentChanges& changes) {
  if (auto* hooks = state.services->find<TimelineArchiveHooks>())
    hooks->sync_changes_after_history_write(state, doc, changes);
}

void timeline_archive_sync_after_history_write(const AppState& state, const LocalHistory& doc) {
  if (auto* hooks = state.services->find<TimelineArchiveHooks>()) hooks->sync_after_history_write(state, doc);
}

IoStatus timeline_archive_upsert_version(const AppState& state, std::string_view drive_id,
                                         std::string_view file_name, const LocalHistoryVersion& version) {
  if (auto* hooks = state.services->find<TimelineArchiveHooks>())
    return hooks->upsert_version(state, drive_id, file_name, version);
  return {};
}

IoResult<std::vector<LocalHistoryVersion>> timeline_archive_list_file_versions(const AppState& state,
                                                                               std::string_view drive_id,
                                                                               std::string_view file_name,
                                                                               size_t limit) {
  if (auto* hooks = state.services->find<TimelineArchiveHooks>())
    return hooks->list_file_versions(state, drive_id, file_name, limit);
  return std::vector<LocalHistoryVersion>{};
}

}  // namespace kelvo::history
