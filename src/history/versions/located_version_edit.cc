#include "history/versions/located_version_edit.h"

#include <utility>

#include "history/documents/document_load.h"
#include "history/documents/document_merge.h"
#include "history/documents/document_normalize.h"
#include "history/documents/file_history.h"
#include "history/index/retention_dropped_items.h"
#include "history/versions/version_retention.h"

namespace kelvo::history {

IoResult<LocalHistoryVersion> history_edit_located_version(const AppState& state, std::string_view drive_id,
                                                           std::string_view file_name,
                                                           std::string_view version_id,
                                                           const LocatedVersionEdit& edit,
                                                           const std::optional<HistoryStoragePoolsConfig>& config) {
  auto history = FileHistory::open_located_for_write(state, drive_id, FileKey::of(file_name), version_id);
  if (!history.ok()) return std::move(history).take_failure();
  LocalHistory* doc = &history->edit();
  if (edit.check_input) {
    auto checked = edit.check_input();
    if (!checked.ok()) return std::move(checked).take_failure();
  }

  LocalHistoryVersion* version = nullptr;
  for (LocalHistoryVersion& v : doc->versions) {
    if (v.id == version_id) {
      version = &v;
      break;
    }
  }
  if (version == nullptr) return failure(IoError::with_message(IoErrorKind::not_found, "version_not_found"));
  if (edit.change) {
    auto changed = edit.change(*version);
    if (!changed.ok()) return std::move(changed).take_failure();
  }
  version_fill_defaults(*version);
  LocalHistoryVersion edited = *version;

  versions_sort_newest_first(doc->versions);
  // The edited version has no claim of its own: an unpinned old version may go.
  doc->versions = local_history_apply_retention(state.root, std::move(doc->versions), "");
  const HistoryStoragePoolsConfig pools = config ? *config : load_history_storage_pools_config(state.root);
  auto saved = history->commit(pools);
  if (!saved.ok()) return std::move(saved).take_failure();
  // The versions retention dropped leave the history index too, once the stripe is
  // released (the index lock comes first): an item left there would be filled back
  // into the document, without content, where a place frees.
  if (!saved->removed_version_ids.empty()) {
    const std::optional<std::filesystem::path> located = history->path();
    history->release();
    history_index_forget_dropped_versions(state, drive_id, history->file_name(), saved->removed_version_ids,
                                          located);
  }
  return edited;
}

}  // namespace kelvo::history
