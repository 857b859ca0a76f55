/*
 * Deletes all that is stored locally for one file, working outward from the history document. The
 * document lists the versions, and through them the pools and paths of the stored content, so it
 * is read first and removed only after that content. The folders, index entries, activity, archive
 * rows and chunks follow once the document is gone. The index lock is taken before the file's
 * write handle, and drop_index_entries relies on the caller holding that lock.
 */
#include "history_commands/edits/file_history_delete.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>
#include <thread>

#include "activity/activity_log.h"
#include "archive/archive_writers.h"
#include "base/utf8.h"
#include "core/data_files.h"
#include "core/data_paths.h"
#include "core/history_root.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/chunk_gc.h"
#include "history/documents/file_history.h"
#include "history/index/history_index_file.h"
#include "history/index/history_index_lock.h"
#include "history/location/storage_pool_resolution.h"
#include "history/location/storage_pools_config.h"
#include "history/versions/stored_file_delete.h"
#include "history/versions/timeline_events.h"
#include "history/versions/version_paths.h"
#include "history/versions/version_protection.h"

namespace kelvo::history_commands {
namespace {

namespace fs = std::filesystem;

IoError refused(IoErrorKind kind, std::string code) { return IoError::with_message(kind, std::move(code)); }

// Removes the folder of a history document as a whole tree; on a failure other than
// "gone", up to three attempts to empty it and remove it, 120 ms apart.
void remove_document_folder(const AppState& state, std::string_view document_rel) {
  auto document = resolve_data_path(state.root, document_rel);
  if (!document.ok()) return;
  // The relative path names the document itself, so its parent is the folder to remove, with
  // whatever else lies in it.
  const fs::path folder = document->parent_path();
  // The folder must lie in the history root with no linked folder on its way (a
  // linked file folder itself is removed as the link by remove_all).
  if (!history::check_path_inside_root(history_root(state.root), folder).ok()) {
    std::cerr << "delete_file_history: history folder outside the history root left alone ("
              << log_path_label(document_rel) << ")\n";
    return;
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!ec || ec == std::errc::no_such_file_or_directory) return;
  // The first attempt follows the failed remove_all at once and only the later two wait, so the
  // pauses add up to 240 ms at most.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(120));
    std::error_code entry_ec;
    for (fs::directory_iterator it(folder, entry_ec), end; !entry_ec && it != end; it.increment(entry_ec)) {
      std::error_code ignored;
      // An entry that cannot be removed does not stop the pass. It leaves the folder non-empty, so
      // the plain remove below fails and the next attempt starts.
      fs::remove_all(it->path(), ignored);
    }
    ec.clear();
    fs::remove(folder, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) return;
  }
  std::cerr << "delete_file_history: dir remove failed (" << log_path_label(document_rel) << "): " << ec.message()
            << "\n";
}

// Drops the file's recent items and, when it is this file's, the Live Guard slot; the
// caller holds the history index lock. Every failure is ignored.
void drop_index_entries(const AppState& state, std::string_view drive_id, std::string_view file_name) {
  auto index = history::history_index_load(state.root);
  if (!index.ok()) return;
  // The size before the erase shows whether an item was dropped, which spares rewriting the index
  // when nothing in it named this file.
  const size_t before = index->recent.size();
  std::erase_if(index->recent, [&](const history::RecentFileItem& item) {
    return item.drive_id == drive_id && item.file_name == file_name;
  });
  bool changed = index->recent.size() != before;
  // The slot belongs to one file at a time, so both drive and name must match before its folders
  // and its record are cleared together.
  if (index->live_guard && index->live_guard->drive_id == drive_id && index->live_guard->file_name == file_name) {
    history::live_guard_slot_remove_dirs(state.root);
    index->live_guard.reset();
    changed = true;
  }
  if (changed) (void)history::history_index_json_write(state.root, *index);
}

}  // namespace

IoResult<FileHistoryDeleted> delete_file_history_core(const AppState& state, std::string_view drive_id,
                                                     std::string_view file_name, bool force) {
  // Kept in a local variable so that the lock lasts until the function returns, covering the index
  // rewrite near the end.
  auto index_lock = history::history_index_lock(state.root);
  if (!index_lock.ok()) return std::move(index_lock).take_failure();
  auto history = history::FileHistory::open_for_write(state, drive_id, history::FileKey::of(file_name));
  if (!history.ok()) return std::move(history).take_failure();
  if (!history->existed()) return failure(history->absent_error());
  const history::LocalHistory& doc = history->doc();
  // This refusal holds even with force. It also has to stand on its own, since any_of over an
  // empty list is false and the protection check would let an empty history through.
  if (doc.versions.empty()) return failure(refused(IoErrorKind::not_found, "version_not_found"));
  if (!force && std::any_of(doc.versions.begin(), doc.versions.end(), history::version_is_protected)) {
    return failure(refused(IoErrorKind::invalid_input, "file_history_delete_protected"));
  }

  // Gathered before anything is deleted, as the caller needs the ids once the document no longer
  // exists. Three versions with cloud ids " a ", none and a blank one give version_count 3 and the
  // single id "a".
  FileHistoryDeleted deleted;
  deleted.version_count = doc.versions.size();
  for (const auto& version : doc.versions) {
    if (!version.cloud_version_id) continue;
    auto id = trim_unicode_whitespace(*version.cloud_version_id);
    if (!id.empty()) deleted.cloud_version_ids.emplace_back(id);
  }

  const auto config = history::load_history_storage_pools_config(state.root);
  for (const auto& version : doc.versions) {
    // The pool is worked out for each version, because versions of one file may name different
    // pools.
    const fs::path pool_root = history::storage_pool_root(state.root, config, std::optional<std::string>(version.storage_pool_id));
    (void)history::delete_stored_rel_checked(pool_root, version.snapshot_rel);
    (void)history::delete_stored_rel_checked(pool_root, version.thumb_rel);
    (void)history::delete_stored_rel_checked(pool_root,
                                             history::version_thumb_hq_rel_path(drive_id, file_name, version.id));
  }

  // The stored content has been dealt with by now. A failure here returns before the folders,
  // index entries, activity, archive rows and chunks are touched.
  auto removed_paths = history->remove_documents();
  if (!removed_paths.ok()) return std::move(removed_paths).take_failure();
  for (const auto& rel : *removed_paths) remove_document_folder(state, rel);

  // From here on nothing can fail the call. The chunk collection comes after the document's
  // removal, so this file's versions no longer stand as a reason to keep a chunk.
  drop_index_entries(state, drive_id, file_name);
  (void)activity_log_retain(state.root, drive_id, file_name);
  (void)archive::timeline_archive_remove_file(state, drive_id, file_name);
  (void)history::delta_gc_local_chunks(state, config, drive_id, file_name);
  // The handle is given up before the event is emitted, while index_lock lives on until the
  // return.
  history->release();
  history::emit_history_timeline_changed(*state.services);
  return deleted;
}

}  // namespace kelvo::history_commands
