#include "history/hooks/archive_hooks.h"

namespace kelvo::history {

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
