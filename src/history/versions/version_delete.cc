#include "history/versions/version_delete.h"

#include "history/documents/document_journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "activity/activity_log.h"
#include "base/file_stamp.h"
#include "base/utf8.h"
#include "core/data_paths.h"
#include "history/branches/branch_head_cache.h"
#include "history/documents/document_normalize.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/documents/file_history.h"
#include "history/documents/file_lock_stripes.h"
#include "history/index/history_index_file.h"
#include "history/index/history_index_lock.h"
#include "history/index/recent_item_upkeep.h"
#include "history/location/storage_pools_config.h"
#include "history/versions/timeline_events.h"

namespace kelvo::history {
namespace {

IoError deletion_version_not_found() { return IoError::with_message(IoErrorKind::not_found, "version_not_found"); }
bool list_has_trimmed(const std::vector<std::string>& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& entry) { return trim_unicode_whitespace(entry) == text; });
}

// Gives every version that names `gone` (trimmed) as a parent that version's own
// parents instead, in order, without blanks, duplicates or itself.
void reattach_children_of_deleted(LocalHistoryVersions& versions, std::string_view gone) {
  std::vector<std::string> grandparents;
  for (const LocalHistoryVersion& v : versions) {
    if (v.id == gone) {
      grandparents = v.parent_ids;
      break;
    }
  }
  for (LocalHistoryVersion& v : versions) {
    if (v.id == gone || !list_has_trimmed(v.parent_ids, gone)) continue;
    remove_string_from_list(v.parent_ids, gone);
    for (const std::string& p : grandparents) {
      const std::string_view id = trim_unicode_whitespace(p);
      if (id.empty() || id == v.id || list_has_trimmed(v.parent_ids, id)) continue;
      v.parent_ids.emplace_back(id);
    }
    version_fill_defaults(v);
  }
}

// A branch whose head or base is the deleted version `gone` points at the version's
// first parent still in the document instead (none without one), so the next version
// of an emptied branch names no parent that is gone. `versions` no longer holds `gone`.
void move_branch_ends_off_deleted(LocalHistory& doc, std::string_view gone, const std::vector<std::string>& parents) {
  std::optional<std::string> replacement;
  for (const std::string& p : parents) {
    const std::string_view id = trim_unicode_whitespace(p);
    if (id.empty() || id == gone) continue;
    if (std::any_of(doc.versions.begin(), doc.versions.end(), [&](const LocalHistoryVersion& v) { return v.id == id; })) {
      replacement = std::string(id);
      break;
    }
  }
  for (LocalHistoryBranch& b : doc.branches) {
    if (b.head_version_id && trim_unicode_whitespace(*b.head_version_id) == gone) b.head_version_id = replacement;
    if (b.base_version_id && trim_unicode_whitespace(*b.base_version_id) == gone) b.base_version_id = replacement;
  }
}

// The file at a document path as it is on disk (a link is not followed); none when
// nothing is there.
std::optional<HistoryDocumentStamp> document_stamp(const AppState& state, std::string_view rel) {
  auto path = resolve_data_path(state.root, rel);
  if (!path.ok()) return std::nullopt;
  return history_document_stamp_at(*path);
}

// The slot of the history index, when it is this file's: removed with its folders.
IoStatus delete_live_guard_slot(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                bool index_lock_held) {
  std::optional<ProcessFileLock> lock;
  if (!index_lock_held) {
    auto taken = history_index_lock(state.root);
    if (!taken.ok()) return std::move(taken).take_failure();
    lock.emplace(std::move(taken).value());
  }
  auto index = history_index_load(state.root);
  if (!index.ok()) return std::move(index).take_failure();
  if (!index->live_guard || index->live_guard->drive_id != drive_id || index->live_guard->file_name != file_name) {
    return failure(deletion_version_not_found());
  }
  // Reads the slot from the file, which still holds it.
  live_guard_slot_remove_dirs(state.root);
  index->live_guard.reset();
  auto written = history_index_json_write(state.root, *index);
  if (!written.ok()) return written;
  lock.reset();
  emit_history_timeline_changed(*state.services);
  return {};
}

// Takes the version's recent items out of the index and writes it; the caller holds the
// history index lock. Every failure is ignored (nothing is then taken).
RecentItemsTaken take_version_recent_items(const AppState& state, std::string_view drive_id,
                                           std::string_view file_name, std::string_view version_id) {
  auto index = history_index_load(state.root);
  if (!index.ok()) return {};
  RecentItemsTaken taken = recent_items_take_version(*index, drive_id, file_name, version_id);
  if (taken.empty() || !history_index_json_write(state.root, *index).ok()) return {};
  return taken;
}

// Puts the items take_version_recent_items took back where they were; the caller has
// held the history index lock since, so nothing else moved them. Failures are ignored.
void put_back_version_recent_items(const AppState& state, RecentItemsTaken taken) {
  if (taken.empty()) return;
  auto index = history_index_load(state.root);
  if (!index.ok()) return;
  recent_items_put_back(*index, std::move(taken));
  (void)history_index_json_write(state.root, *index);
}

}  // namespace

IoStatus history_delete_version_core(const AppState& state, std::string_view drive_id,
                                     std::string_view file_name, std::string_view version_id) {
  return history_delete_version_core(state, drive_id, file_name, version_id, VersionDeleteOptions{});
}

IoStatus history_delete_version_core(const AppState& state, std::string_view drive_id,
                                     std::string_view file_name, std::string_view version_id,
                                     const VersionDeleteOptions& options) {
  if (version_id == kLiveGuardSlotVersionId) {
    return delete_live_guard_slot(state, drive_id, file_name, options.index_lock_held);
  }

  // The history index lock comes before the stripe and is held until the document is
  // saved: the version's recent items leave the index before the version leaves the
  // document, so a load that back-fills the document from the index (a capture's, which
  // holds this lock; a reader's, which reads the document before the index) never finds
  // the item of a version the document no longer holds and never puts it back.
  std::optional<ProcessFileLock> index_lock;
  if (!options.index_lock_held) {
    auto taken = history_index_lock(state.root);
    if (!taken.ok()) return std::move(taken).take_failure();
    index_lock.emplace(std::move(taken).value());
  }
  {
    auto history = FileHistory::open_for_write(state, drive_id, FileKey::of(file_name));
    if (!history.ok()) return std::move(history).take_failure();
    if (!history->existed()) return failure(history->absent_error());
    LocalHistory* doc = &history->edit();
    auto found = std::find_if(doc->versions.begin(), doc->versions.end(),
                              [&](const LocalHistoryVersion& v) { return v.id == version_id; });
    if (found == doc->versions.end()) return failure(deletion_version_not_found());
    if (options.check) {
      auto allowed = options.check(*found);
      if (!allowed.ok()) return allowed;
    }
    std::vector<std::string> dropped_pools;
    if (found->storage_pool_id) dropped_pools.push_back(*found->storage_pool_id);
    const size_t at = static_cast<size_t>(found - doc->versions.begin());
    const std::string_view trimmed = trim_unicode_whitespace(version_id);
    if (!trimmed.empty()) reattach_children_of_deleted(doc->versions, trimmed);
    const std::vector<std::string> parents = found->parent_ids;
    doc->versions.erase(doc->versions.begin() + static_cast<std::ptrdiff_t>(at));
    if (!trimmed.empty()) move_branch_ends_off_deleted(*doc, trimmed, parents);

    // The save's orphan removal deletes the version's snapshot, thumbnails and manifest
    // unless another version of some copy of the document still refers to them, then
    // collects the file's chunks: no second deleter runs here.
    const HistoryStoragePoolsConfig config = load_history_storage_pools_config(state.root);
    // A save that failed after writing the document (the orphan removal or the chunk
    // collection) still deleted the version. Under the stripe no one else writes the
    // document, and every save replaces its file or appends to its journal: a stamp
    // other than the one before the save means the document was written.
    const std::string rel = local_history_rel_path(history->drive_id(), history->file_name());
    const std::optional<HistoryDocumentStamp> before = document_stamp(state, rel);
    RecentItemsTaken taken_items = take_version_recent_items(state, drive_id, file_name, version_id);
    auto saved = history->commit(config, dropped_pools);
    if (!saved.ok()) {
      const std::optional<HistoryDocumentStamp> after = document_stamp(state, rel);
      if (!after || after == before) {
        // The version stays, and so do its recent items.
        put_back_version_recent_items(state, std::move(taken_items));
        return std::move(saved).take_failure();
      }
    }
  }
  index_lock.reset();
  (void)activity_log_remove_matching(state.root, version_id);
  branch_head_cache_invalidate(drive_id, file_name);
  emit_history_timeline_changed(*state.services);
  return {};
}

IoStatus history_delete_version_core_index_locked(const AppState& state, std::string_view drive_id,
                                                  std::string_view file_name, std::string_view version_id) {
  return history_delete_version_core(state, drive_id, file_name, version_id,
                                     VersionDeleteOptions{.check = {}, .index_lock_held = true});
}

void remove_string_from_list(std::vector<std::string>& list, std::string_view text) {
  std::erase_if(list, [&](const std::string& entry) { return trim_unicode_whitespace(entry) == text; });
}

}  // namespace kelvo::history
