/*
 * Works out what a save changed between two states of a history document, and passes history
 * writes on to the timeline archive if one is installed. The comparison matches versions by id and
 * yields the change record that the sync calls take. Each forwarding function looks the archive up
 * in the services again on every call, so nothing is kept here between calls. A write is announced
 * before it is made, and afterwards a sync, a failure or a "not made" call settles that
 * announcement. Without an archive the calls return at once, with a result that leaves the caller
 * nothing further to do.
 */
#include "history/hooks/archive_hooks.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kelvo::history {
namespace {

// Whether `after` refers to the stored files `before` referred to: its snapshot (or
// manifest), its thumbnail and the pool they lie in (a high-quality thumbnail is named
// by the id, the same for both).
bool same_stored_files(const LocalHistoryVersion& before, const LocalHistoryVersion& after) {
  return before.snapshot_rel == after.snapshot_rel && before.thumb_rel == after.thumb_rel &&
         before.storage_pool_id == after.storage_pool_id && before.storage == after.storage;
}

}  // namespace

// Two passes: the first walks `after` and sorts its versions into new, changed and unchanged,
// marking each loaded id it meets; the second reports the loaded ids left unmarked as removed. For
// example, from A, B, C to D, A, B with a new note on B, the written ids are D and B, the removed
// id is C, and C's removal sets stored_files_released.
HistoryDocumentChanges history_document_changes(const LocalHistory& before, const LocalHistory& after) {
  // Each id of the loaded document: its first entry, and whether it was met since (in
  // the written document, or as removed): one table for a long history, not two.
  struct Loaded {
    const LocalHistoryVersion* first;
    bool met;
  };
  // The keys are views of the ids inside `before`, and the entries point at its versions, so both
  // documents must stay unchanged until the function returns.
  std::unordered_map<std::string_view, Loaded> loaded;
  loaded.reserve(before.versions.size());
  // emplace leaves an existing entry alone, which is what makes the first of two versions with one
  // id count.
  for (const LocalHistoryVersion& v : before.versions) loaded.emplace(v.id, Loaded{&v, false});
  // written_at_current_path and write_noted keep their defaults here, as two documents alone can't
  // tell how the save was made.
  HistoryDocumentChanges changes;
  std::unordered_set<std::string_view> added;  // the ids only the written document holds
  for (const LocalHistoryVersion& v : after.versions) {
    auto was = loaded.find(v.id);
    // Both branches record the id as they test it: insert fails on a repeated new id, and exchange
    // returns whether a loaded id was already met.
    const bool again = was == loaded.end() ? !added.insert(v.id).second : std::exchange(was->second.met, true);
    if (again) {
      // A second entry of one id is not compared: its files are not known to be kept.
      changes.stored_files_released = true;
      continue;
    }
    // An unchanged version is already marked as met, so skipping it here does not make it count as
    // removed below.
    if (was != loaded.end() && *was->second.first == v) continue;
    changes.written_version_ids.push_back(v.id);
    if (was != loaded.end() && !same_stored_files(*was->second.first, v)) changes.stored_files_released = true;
  }
  for (const LocalHistoryVersion& v : before.versions) {
    // The find always succeeds, since every id of `before` was put in the table. Marking the id
    // here too reports a removed id once even if `before` lists it twice.
    if (std::exchange(loaded.find(v.id)->second.met, true)) continue;
    changes.removed_version_ids.push_back(v.id);
    changes.stored_files_released = true;
  }
  return changes;
}

void timeline_archive_sync_changes_after_history_write(const AppState& state, const LocalHistory& doc,
                                                       const HistoryDocumentChanges& changes) {
  if (auto* hooks = state.services->find<TimelineArchiveHooks>())
    hooks->sync_changes_after_history_write(state, doc, changes);
}

bool timeline_archive_sync_front_after_newest_write(const AppState& state, const LocalHistory& newest,
                                                    const HistoryDocumentChanges& changes,
                                                    std::string_view front_before_id,
                                                    const HistoryDocumentStamp& document_before) {
  auto* hooks = state.services->find<TimelineArchiveHooks>();
  // True without an archive keeps the caller from falling back to a sync of the whole document.
  return hooks == nullptr || hooks->sync_front_after_newest_write(state, newest, changes, front_before_id, document_before);
}

bool timeline_archive_sync_change_after_newest_write(const AppState& state, const LocalHistory& newest,
                                                     const HistoryDocumentChanges& changes,
                                                     const LocalHistoryVersion& before,
                                                     const HistoryDocumentStamp& document_before) {
  auto* hooks = state.services->find<TimelineArchiveHooks>();
  return hooks == nullptr || hooks->sync_change_after_newest_write(state, newest, changes, before, document_before);
}

void timeline_archive_before_history_write(const AppState& state, std::string_view drive_id,
                                           std::string_view file_name) {
  if (auto* hooks = state.services->find<TimelineArchiveHooks>()) hooks->before_history_write(state, drive_id, file_name);
}

void timeline_archive_history_write_failed(const AppState& state, std::string_view drive_id,
                                           std::string_view file_name) {
  if (auto* hooks = state.services->find<TimelineArchiveHooks>()) hooks->history_write_failed(state, drive_id, file_name);
}

void timeline_archive_history_write_not_made(const AppState& state, std::string_view drive_id,
                                             std::string_view file_name) {
  if (auto* hooks = state.services->find<TimelineArchiveHooks>()) hooks->history_write_not_made(state, drive_id, file_name);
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
  // An empty list is a success, so a caller can't tell a missing archive from one that holds no
  // rows for the file.
  return std::vector<LocalHistoryVersion>{};
}

}  // namespace kelvo::history
