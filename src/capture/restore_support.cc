/*
 * Edits a file's history document and the history index once a restore has recorded its version.
 * The attach changes branch and parents on a copy of the document and puts it back through the
 * handle; the overload that takes names opens that handle, commits and then moves the open
 * context. The index half looks for an item by id, drive and file name, and when none is found
 * builds one from the stored version, completes it from a normalised document and writes the
 * index. Its two entry points differ in who holds the index lock and supplies the document.
 */
#include "capture/restore_support.h"

#include <algorithm>

#include "base/utf8.h"
#include "capture/checkpoint_decisions.h"
#include "history/branches/branch_head_cache.h"
#include "history/branches/branch_ids.h"
#include "history/documents/document_normalize.h"
#include "history/documents/file_history.h"
#include "history/index/history_index_file.h"
#include "history/index/history_index_lock.h"
#include "history/index/recent_item_upkeep.h"
#include "history/opened_copies/open_context.h"
#include "history/versions/save_reasons.h"
#include "history/versions/timeline_events.h"

namespace kelvo::capture {
namespace {

IoError version_not_found() { return IoError::with_message(IoErrorKind::not_found, "version_not_found"); }

// Takes constness from the document, so a const one yields a const pointer. The pointer leads into
// doc.versions: it is null when no id matches and must not be used once that list changes or the
// document is moved from.
template <class Doc>
auto* find_version(Doc& doc, std::string_view id) {
  auto it = std::find_if(doc.versions.begin(), doc.versions.end(), [&](const auto& v) { return v.id == id; });
  return it == doc.versions.end() ? nullptr : &*it;
}

history::RecentFileItem item_from_version(const history::LocalHistoryVersion& version, std::string_view drive_id,
                                          std::string_view file_name) {
  history::RecentFileItem item;
  item.id = version.id;
  item.drive_id = std::string(drive_id);
  item.file_name = std::string(file_name);
  item.reason = version.reason;
  item.reason_label = std::string(history::save_reason_label(trim_unicode_whitespace(version.reason)));
  if (!is_blank(version.risk_detail)) item.risk_detail = version.risk_detail;
  item.timestamp_ms = version.timestamp_ms;
  item.saved_at_ms = version.saved_at_ms;
  item.source = "local";
  item.storage = history::RecentItemStorage{"local", std::nullopt, std::nullopt};
  item.cloud_version_id = version.cloud_version_id;
  item.semantic_mode = version.semantic_mode;
  item.summary = version.summary;
  item.milestone_title = version.milestone_title;
  item.branch_id = version.branch_id;
  item.commit_kind = version.commit_kind;
  item.storage_pool_id = version.storage_pool_id;
  item.semantic_operations = version.semantic_operations;
  item.parent_ids = version.parent_ids;
  item.tags = version.tags;
  item.note = version.note;
  item.is_milestone = version.is_milestone;
  item.pinned = version.pinned;
  item.byte_length = version.size_bytes;
  return item;
}

}  // namespace

IoResult<std::string> restore_attach_working_head(history::FileHistory& history, std::string_view restored_id,
                                                  std::string_view recorded_id) {
  // Both lookups below can fail after the normalising, so the work is done on a copy: an early
  // return leaves the handle's document as it was, with nothing half changed for a later commit.
  history::LocalHistory doc = history.doc();
  history::local_history_normalize(doc);

  const auto* restored = find_version(doc, restored_id);
  if (!restored) return failure(version_not_found());
  const std::string branch = history::normalize_branch_id(restored->branch_id);
  auto* recorded = find_version(doc, recorded_id);
  if (!recorded) return failure(version_not_found());
  recorded->branch_id = branch;
  // Replaces the parents the capture gave B instead of adding to them. With A on "draft" and B
  // recorded on "main" with parent C, B ends on "draft" with the single parent A, and "draft"
  // becomes the active branch.
  recorded->parent_ids = {std::string(restored_id)};
  recorded->commit_kind = "snapshot";
  history::version_fill_defaults(*recorded);
  doc.active_branch_id = branch;
  history.edit() = std::move(doc);
  return branch;
}

void restore_point_open_context(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                std::string_view branch, std::string_view restored_id) {
  (void)history::open_context_set_branch(state, drive_id, file_name, branch, restored_id);
}

IoResult<std::string> restore_attach_working_head(const AppState& state,
                                                  const history::HistoryStoragePoolsConfig& pools,
                                                  std::string_view drive_id, std::string_view file_name,
                                                  std::string_view restored_id, std::string_view recorded_id) {
  auto history = history::FileHistory::open_for_write(state, drive_id, history::FileKey::of(file_name));
  if (!history.ok()) return std::move(history).take_failure();
  // Opening can succeed for a file that has no document, so absence is tested apart and answered
  // with the handle's own error.
  if (!history->existed()) return failure(history->absent_error());
  auto branch = restore_attach_working_head(*history, restored_id, recorded_id);
  if (!branch.ok()) return branch;
  // The save comes before the context moves: if it fails, the open context is not pointed at a
  // branch the stored document has not made active.
  if (auto saved = history->commit(pools); !saved.ok()) return std::move(saved).take_failure();
  // The stripe is held until the context names the attached line.
  restore_point_open_context(state, drive_id, file_name, *branch, restored_id);
  return branch;
}

namespace {

// The index's recent list given an item for the version `id` of `doc`, the index
// written; what restore_update_history_index_locked answers for an item not there.
IoResult<bool> add_recent_item(const AppState& state, history::HistoryIndex& index, std::string_view drive_id,
                               std::string_view file_name, const std::string& id, const history::LocalHistory& doc) {
  const auto* version = find_version(doc, id);
  if (!version) return failure(version_not_found());

  history::RecentFileItem item = item_from_version(*version, drive_id, file_name);
  // Completed from the document at hand, normalised as a save leaves it (no second
  // read, and no stripe: the caller may hold the file's).
  history::LocalHistory normalized = doc;
  history::local_history_normalize(normalized);
  recent_item_from_version(normalized, item);
  item.reason_label = history::reason_label_or_default(item.reason, item.reason_label);
  history::recent_item_clean_summary(item);
  index.recent.push_back(std::move(item));
  // The new item is placed by its timestamp, not put on top. Among equal times the stable sort
  // keeps earlier entries ahead: a new 200 added to 300, 200, 100 lands third, after the 200
  // already there.
  std::stable_sort(index.recent.begin(), index.recent.end(),
                   [](const auto& a, const auto& b) { return a.timestamp_ms > b.timestamp_ms; });
  history::history_index_normalize(index);
  // A failed write returns before the cache is dropped and the event sent, so listeners are not
  // told of an item that was not stored.
  if (auto written = history::history_index_json_write(state.root, index); !written) {
    return std::move(written).take_failure();
  }
  history::branch_head_cache_invalidate(drive_id, file_name);
  history::emit_history_timeline_changed(*state.services);
  return true;
}

bool item_present(const history::HistoryIndex& index, std::string_view drive_id, std::string_view file_name,
                  std::string_view id) {
  return std::any_of(index.recent.begin(), index.recent.end(), [&](const auto& item) {
    return item.id == id && item.drive_id == drive_id && item.file_name == file_name;
  });
}

}  // namespace

IoResult<bool> restore_update_history_index(const AppState& state, std::string_view drive_id,
                                            std::string_view file_name, std::string_view version_id) {
  const std::string id(trim_unicode_whitespace(version_id));
  if (id.empty()) return false;
  // Kept until the function returns, so that the load, the presence check and the write act on one
  // state of the index; otherwise an item another writer saved in between would be overwritten. It
  // is taken before the history is opened, the order a capture follows too.
  auto index_lock = history::history_index_lock(state.root);
  if (!index_lock) return std::move(index_lock).take_failure();
  auto index = history::history_index_load(state.root);
  if (!index) return std::move(index).take_failure();
  if (item_present(*index, drive_id, file_name, id)) return false;
  auto history = history::FileHistory::open_for_read(state, drive_id, history::FileKey::of(file_name));
  if (!history.ok()) return std::move(history).take_failure();
  if (!history->existed()) return failure(history->absent_error());
  return add_recent_item(state, *index, drive_id, file_name, id, history->doc());
}

// Loads the index from disk although the caller holds the lock. An index the caller loaded before
// this call therefore lacks the new item, and writing that older copy afterwards would remove it
// again.
IoResult<bool> restore_update_history_index_locked(const AppState& state, std::string_view drive_id,
                                                   std::string_view file_name, std::string_view version_id,
                                                   const history::LocalHistory& doc) {
  const std::string id(trim_unicode_whitespace(version_id));
  if (id.empty()) return false;
  auto index = history::history_index_load(state.root);
  if (!index) return std::move(index).take_failure();
  if (item_present(*index, drive_id, file_name, id)) return false;
  return add_recent_item(state, *index, drive_id, file_name, id, doc);
}

}  // namespace kelvo::capture
