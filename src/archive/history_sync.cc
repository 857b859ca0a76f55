#include "archive/history_sync.h"

#include "archive/catalog_part_summary.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/activity_catalog.h"
#include "archive/archive_file_facts.h"
#include "archive/archive_database.h"
#include "archive/archive_repair.h"
#include "archive/archive_transaction.h"
#include "archive/archive_writers.h"
#include "archive/file_history_lookup.h"
#include "archive/pending_ledger.h"
#include "core/data_paths.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_lock_stripes.h"
#include "history/documents/internal_paths.h"
#include "history/documents/near_duplicate_versions.h"
#include "history/hooks/archive_hooks.h"
#include "history/hooks/pending_replay_hooks.h"
#include "history/index/history_index_lock.h"

namespace kelvo::archive {
namespace {

// One replayed entry, under the file's stripe taken without waiting: every writer
// holds the stripe from its note to its sync, so a busy stripe means a write under way
// (in this process or another) whose own sync follows, and the entry is left for it
// (false). Under the stripe the document read is the one last written; it is synced
// (or the file removed when it has no document anywhere) and, while the stripe is still
// held, taken off the ledger, so a writer that notes the file next puts it back.
bool replay_pending_entry(const AppState& state, const PendingArchiveFile& entry) {
  history::HistoryFileLock stripe = history::history_try_file_lock(state.root, entry.drive_id, entry.file_name);
  if (!stripe) return false;
  auto doc = resolve_archive_file_history_path(state.root, entry.drive_id, entry.file_name);
  const bool synced = doc ? timeline_archive_sync_file_history(state, *doc).ok()
                          : timeline_archive_remove_file(state, entry.drive_id, entry.file_name).ok();
  if (!synced) return false;
  timeline_archive_clear_pending(state.root, entry.drive_id, entry.file_name);
  return true;
}

// The archive's part of a file sync, on one connection inside the caller's transaction:
// the versions the timeline lists (history::timeline_listing), and no others. A failure
// fails the caller's transaction as a whole, so no version's rows take a savepoint.
IoStatus write_document_rows(ArchiveConnection& conn, const AppState& state, const history::LocalHistory& doc) {
  const ArchiveFileInfo file = archive_file_info(state, doc.drive_id, doc.file_name);
  const history::TimelineListing listing = history::timeline_listing(doc.versions, doc.drive_id);
  std::set<std::string_view> kept;
  detail::VersionRowsBatch rows(conn);
  for (size_t i = 0; i < listing.newest_first.size(); ++i) {
    if (!listing.listed[i]) continue;
    const history::LocalHistoryVersion& version = doc.versions[listing.newest_first[i]];
    if (auto written = rows.stage(file, version); !written.ok()) return written;
    kept.insert(version.id);
  }
  if (auto applied = rows.apply(); !applied.ok()) return applied;
  auto file_id = timeline_archive_file_id(conn, doc.drive_id, doc.file_name);
  if (!file_id.ok()) return std::move(file_id).take_failure();
  if (!file_id->has_value()) return {};
  auto archived = timeline_archive_file_version_ids(conn, **file_id);
  if (!archived.ok()) return std::move(archived).take_failure();
  for (const auto& id : *archived) {
    if (kept.contains(id)) continue;
    if (auto deleted = timeline_archive_delete_version(conn, id); !deleted.ok()) {
      return std::move(deleted).take_failure();
    }
  }
  if (kept.empty()) return timeline_archive_drop_file_if_empty(conn, **file_id);
  return timeline_archive_write_file_facts(conn, doc);
}

// The archive's part of a sync of what one save changed: the written and removed
// versions, and the listed state of the versions around them (a new save can fold an
// older one away, a removed one can bring its neighbour back).
// With `settled`, `doc` holds only the newest versions of the file's document (each
// strictly newer than every one it leaves out): nothing is written, and *settled is
// false, unless they settle every row the save may turn (see
// timeline_archive_sync_rows_of_newest).
// The version rows are staged in `rows` (applied here only before a deletion); the
// caller applies it before its transaction commits.
IoStatus write_changed_rows(ArchiveConnection& conn, detail::VersionRowsBatch& rows, ArchiveFileInfos& infos,
                            const history::LocalHistory& doc, const history::HistoryDocumentChanges& changes,
                            bool* settled = nullptr) {
  // A deletion, a lookup of the file's row: the staged rows go in first.
  const auto applied = [&]() -> IoStatus { return rows.empty() ? IoStatus() : rows.apply(); };
  if (settled != nullptr) {
    *settled = false;
    if (!changes.removed_version_ids.empty()) return {};  // their times are the archive's, anywhere
  }
  std::vector<uint64_t> times;
  // The written ids the document holds, each with the time of its first entry: one
  // pass over the versions, looking each up among the few written ids (no table of
  // every id of a long history).
  const std::vector<std::string>& written_ids = changes.written_version_ids;
  std::unordered_set<std::string_view> written_set;
  constexpr size_t kFewWritten = 8;  // up to this many, compared one by one
  if (written_ids.size() > kFewWritten) written_set.insert(written_ids.begin(), written_ids.end());
  const auto is_written = [&](std::string_view id) {
    return written_ids.size() > kFewWritten
               ? written_set.contains(id)
               : std::find(written_ids.begin(), written_ids.end(), id) != written_ids.end();
  };
  std::unordered_set<std::string_view> in_doc;
  if (!written_ids.empty()) {
    for (const history::LocalHistoryVersion& v : doc.versions) {
      if (is_written(v.id) && in_doc.insert(v.id).second) {
        times.push_back(v.timestamp_ms);
        if (in_doc.size() == written_ids.size()) break;
      }
    }
  }
  if (!changes.removed_version_ids.empty()) {
    if (auto done = applied(); !done.ok()) return done;
  }
  for (const std::string& id : changes.removed_version_ids) {
    auto row = timeline_archive_read_meta_row(conn, id, doc.drive_id, doc.file_name);
    if (row.ok() && row->has_value()) times.push_back(static_cast<uint64_t>(std::max<int64_t>(0, (*row)->ts_ms)));
    if (auto deleted = timeline_archive_delete_version(conn, id); !deleted.ok()) return std::move(deleted).take_failure();
  }
  // Only the runs around the changed times can list otherwise than before.
  const history::TimelineListing listing = history::timeline_listing_near(doc.versions, doc.drive_id, std::move(times));
  if (settled != nullptr) {
    // Every written version among those held, no run or window reaching past them, and
    // one of them shown (else whether the file keeps its row depends on the others).
    if (in_doc.size() != written_ids.size() || listing.reaches_last) return {};
    if (std::none_of(doc.versions.begin(), doc.versions.end(), [&](const history::LocalHistoryVersion& v) {
          return history::version_reason_listed(v, doc.drive_id);
        }))
      return {};
    *settled = true;
  }
  const ArchiveFileInfo file = infos.of(doc.drive_id, doc.file_name);
  std::set<std::string_view> seen;
  for (size_t k = 0; k < listing.newest_first.size(); ++k) {
    const history::LocalHistoryVersion& version = doc.versions[listing.newest_first[k]];
    seen.insert(version.id);
    if (listing.listed[k]) {
      if (auto written = rows.stage(file, version); !written.ok()) return written;
      continue;
    }
    if (auto done = applied(); !done.ok()) return done;
    if (auto deleted = timeline_archive_delete_version(conn, version.id); !deleted.ok()) {
      return std::move(deleted).take_failure();
    }
  }
  // A written version whose reason the timeline does not show has no row.
  for (const std::string& id : changes.written_version_ids) {
    if (seen.contains(id) || !in_doc.contains(id)) continue;
    if (auto done = applied(); !done.ok()) return done;
    if (auto deleted = timeline_archive_delete_version(conn, id); !deleted.ok()) return std::move(deleted).take_failure();
  }
  // The document's own facts (its frame, its branches) may change in any save: written
  // after the file's rows (nothing when the archive has no row of the file). The
  // timeline lists a version whenever it shows any (the newest shown one is never
  // folded away).
  if (std::any_of(doc.versions.begin(), doc.versions.end(), [&](const history::LocalHistoryVersion& v) {
        return history::version_reason_listed(v, doc.drive_id);
      })) {
    rows.stage_facts(doc);
    return {};
  }
  if (auto done = applied(); !done.ok()) return done;
  auto file_id = timeline_archive_file_id(conn, doc.drive_id, doc.file_name);
  if (!file_id.ok()) return std::move(file_id).take_failure();
  if (!file_id->has_value()) return {};
  return timeline_archive_drop_file_if_empty(conn, **file_id);
}

}  // namespace

IoStatus timeline_archive_sync_file_changes(const AppState& state, const history::LocalHistory& doc,
                                            const history::HistoryDocumentChanges& changes) {
  if (history::is_internal_history_path(doc.file_name)) return {};
  if (auto catalogued = archive_catalog_sync_file_changes(state, doc, changes); !catalogued.ok()) return catalogued;
  return with_archive_repair(state, [&]() -> IoStatus {
    auto session = open_archive_session(state);
    if (!session.ok()) return std::move(session).take_failure();
    ArchiveFileInfos infos(state);
    return in_archive_transaction(session->conn, [&]() -> IoStatus {
      detail::VersionRowsBatch rows(session->conn);
      if (auto written = write_changed_rows(session->conn, rows, infos, doc, changes); !written.ok()) return written;
      return rows.apply();
    });
  });
}

IoResult<bool> timeline_archive_sync_rows_of_newest(const AppState& state, const history::LocalHistory& newest,
                                                    const history::HistoryDocumentChanges& changes) {
  if (history::is_internal_history_path(newest.file_name)) return true;
  bool settled = false;
  IoStatus synced = with_archive_repair(state, [&]() -> IoStatus {
    auto session = open_archive_session(state);
    if (!session.ok()) return std::move(session).take_failure();
    ArchiveFileInfos infos(state);
    return in_archive_transaction(session->conn, [&]() -> IoStatus {
      detail::VersionRowsBatch rows(session->conn);
      if (auto written = write_changed_rows(session->conn, rows, infos, newest, changes, &settled); !written.ok())
        return written;
      return rows.apply();
    });
  });
  if (!synced.ok()) return std::move(synced).take_failure();
  return settled;
}

IoResult<bool> timeline_archive_sync_front_of_newest(const AppState& state, const history::LocalHistory& newest,
                                                     const history::HistoryDocumentChanges& changes,
                                                     std::string_view front_before_id,
                                                     const history::HistoryDocumentStamp& document_before) {
  if (history::is_internal_history_path(newest.file_name)) return true;
  if (changes.written_version_ids.size() != 1 || !changes.removed_version_ids.empty() || newest.versions.empty() ||
      newest.versions.front().id != changes.written_version_ids.front())
    return false;
  auto filed = archive_catalog_add_front_from_summary(state, newest, newest.versions.front(), front_before_id,
                                                      document_before);
  if (!filed.ok()) return std::move(filed).take_failure();
  if (!*filed) return false;
  return timeline_archive_sync_rows_of_newest(state, newest, changes);
}

IoResult<bool> timeline_archive_sync_change_of_newest(const AppState& state, const history::LocalHistory& newest,
                                                      const history::HistoryDocumentChanges& changes,
                                                      const history::LocalHistoryVersion& before,
                                                      const history::HistoryDocumentStamp& document_before) {
  if (history::is_internal_history_path(newest.file_name)) return true;
  if (changes.written_version_ids.size() != 1 || !changes.removed_version_ids.empty() ||
      changes.written_version_ids.front() != before.id)
    return false;
  const auto after = std::find_if(newest.versions.begin(), newest.versions.end(),
                                  [&](const history::LocalHistoryVersion& v) { return v.id == before.id; });
  if (after == newest.versions.end()) return false;
  auto kept = archive_catalog_keep_entries_from_summary(state, newest, before, *after, document_before);
  if (!kept.ok()) return std::move(kept).take_failure();
  if (!*kept) return false;
  return timeline_archive_sync_rows_of_newest(state, newest, changes);
}

IoStatus timeline_archive_sync_files_changes(const AppState& state, const std::vector<history::HistoryWriteChanges>& files) {
  std::vector<const history::LocalHistory*> docs;
  docs.reserve(files.size());
  for (const history::HistoryWriteChanges& file : files)
    if (!history::is_internal_history_path(file.doc->file_name)) docs.push_back(file.doc);
  if (docs.empty()) return {};
  if (auto catalogued = archive_catalog_sync_files(state, docs); !catalogued.ok()) return catalogued;
  return with_archive_repair(state, [&]() -> IoStatus {
    auto session = open_archive_session(state);
    if (!session.ok()) return std::move(session).take_failure();
    ArchiveFileInfos infos(state);
    return in_archive_transaction(session->conn, [&]() -> IoStatus {
      detail::VersionRowsBatch rows(session->conn);
      for (const history::HistoryWriteChanges& file : files) {
        if (history::is_internal_history_path(file.doc->file_name)) continue;
        if (auto written = write_changed_rows(session->conn, rows, infos, *file.doc, *file.changes); !written.ok())
          return written;
      }
      return rows.apply();
    });
  });
}

IoStatus timeline_archive_sync_files_reading(const AppState& state, history::HistoryWritesToRead& writes) {
  if (auto catalogued = archive_catalog_sync_files_read(state,
                                                        [&] {
                                                          std::vector<const history::LocalHistory*> docs;
                                                          for (const history::HistoryWriteChanges& file :
                                                               writes.read_current())
                                                            if (!history::is_internal_history_path(file.doc->file_name))
                                                              docs.push_back(file.doc);
                                                          return docs;
                                                        });
      !catalogued.ok())
    return catalogued;
  return with_archive_repair(state, [&]() -> IoStatus {
    auto session = open_archive_session(state);
    if (!session.ok()) return std::move(session).take_failure();
    // Read inside the transaction: it holds the archive's write lock from its start, so
    // a writer of another process that saves after the read writes its rows after ours.
    ArchiveFileInfos infos(state);
    return in_archive_transaction(session->conn, [&]() -> IoStatus {
      detail::VersionRowsBatch rows(session->conn);
      for (const history::HistoryWriteChanges& file : writes.read_current()) {
        if (history::is_internal_history_path(file.doc->file_name)) continue;
        if (auto written = write_changed_rows(session->conn, rows, infos, *file.doc, *file.changes); !written.ok())
          return written;
      }
      return rows.apply();
    });
  });
}

void timeline_archive_sync_many_changes_after_history_writes(const AppState& state,
                                                             const std::vector<history::HistoryWriteChanges>& files) {
  auto synced = timeline_archive_sync_files_changes(state, files);
  if (synced.ok()) {
    std::vector<PendingArchiveFile> done;
    done.reserve(files.size());
    for (const history::HistoryWriteChanges& file : files)
      if (file.changes->write_noted) done.push_back({file.doc->drive_id, file.doc->file_name, std::nullopt});
    if (!done.empty()) timeline_archive_pending_writes_done(state.root, done);
    return;
  }
  std::cerr << "archive sync of " << files.size() << " files at once failed (" << io_error_code(synced.error())
            << "); each file is synced on its own\n";
  // One file the batch could not write stops the batch: each is synced on its own.
  for (const history::HistoryWriteChanges& file : files)
    archive::timeline_archive_sync_changes_after_history_write(state, *file.doc, *file.changes);
}

void timeline_archive_sync_changes_after_history_write(const AppState& state, const history::LocalHistory& doc,
                                                       const history::HistoryDocumentChanges& changes) {
  // A repair already queued for the file stays queued: the changed rows alone do not
  // mend what an earlier failure left out. The note of this write goes; a sync of a
  // write that noted nothing leaves this process's notes of the file to their writes.
  if (timeline_archive_sync_file_changes(state, doc, changes).ok()) {
    if (changes.write_noted) timeline_archive_pending_write_done(state.root, doc.drive_id, doc.file_name);
    return;
  }
  if (timeline_archive_sync_file_history(state, doc).ok()) {
    if (changes.write_noted) timeline_archive_pending_write_synced(state.root, doc.drive_id, doc.file_name);
    return;
  }
  if (changes.write_noted) timeline_archive_pending_write_failed(state.root, doc.drive_id, doc.file_name);
  timeline_archive_pending_add(state.root, doc.drive_id, doc.file_name);
  std::cerr << "archive index sync failed after history write; queued for repair drive=" << doc.drive_id
            << " file=" << doc.file_name << "\n";
}

IoStatus timeline_archive_sync_file_history(const AppState& state, const history::LocalHistory& doc) {
  if (history::is_internal_history_path(doc.file_name)) return {};
  if (auto catalogued = archive_catalog_sync_file(state, doc); !catalogued.ok()) return catalogued;
  return with_archive_repair(state, [&]() -> IoStatus {
    auto session = open_archive_session(state);
    if (!session.ok()) return std::move(session).take_failure();
    return in_archive_transaction(session->conn, [&]() { return write_document_rows(session->conn, state, doc); });
  });
}

void timeline_archive_sync_after_history_write(const AppState& state, const history::LocalHistory& doc) {
  if (timeline_archive_sync_file_history(state, doc).ok() || timeline_archive_sync_file_history(state, doc).ok()) {
    timeline_archive_pending_write_synced(state.root, doc.drive_id, doc.file_name);
    return;
  }
  timeline_archive_pending_write_failed(state.root, doc.drive_id, doc.file_name);
  timeline_archive_pending_add(state.root, doc.drive_id, doc.file_name);
  std::cerr << "archive index sync failed after history write; queued for repair drive=" << doc.drive_id
            << " file=" << doc.file_name << "\n";
}

void timeline_archive_note_history_write(const AppState& state, std::string_view drive_id,
                                         std::string_view file_name) {
  if (history::is_internal_history_path(file_name)) return;
  timeline_archive_pending_note_write(state.root, drive_id, file_name);
}

void timeline_archive_drain_pending(const AppState& state, PendingReplayIndexLock index_wait) {
  if (!timeline_archive_pending_exists(state.root)) return;
  PendingLedger pending;
  {
    auto lock = timeline_archive_pending_lock(state.root);
    if (!lock.ok()) return;
    pending = timeline_archive_pending_read(state.root);
  }
  // A write of this process still to be synced is left to its own sync (a sync of the
  // document read now could land after it and undo it).
  std::erase_if(pending, [&](const PendingArchiveFile& entry) {
    return timeline_archive_pending_write_under_way(state.root, entry.drive_id, entry.file_name);
  });
  if (pending.empty()) return;
  // The writers above the store see the files first (a capture killed before its index
  // write holds its item left its note here), under the history index lock held until
  // the last entry is done: a capture that commits a version of a named file holds that
  // lock from before its commit, so none commits between the hook's listing and the
  // entries' take-off. The hook lists what the documents hold (a batch's captures that
  // have no index write yet included; the batch's own write later finds them listed).
  // A busy lock (a capture or a turn's batch under way) leaves the ledger, as a busy
  // stripe leaves an entry, for a later replay, unless the caller waits for it.
  std::optional<ProcessFileLock> index_lock;
  if (auto* before = state.services ? state.services->find<history::PendingReplayHooks>() : nullptr) {
    auto locked = index_wait == PendingReplayIndexLock::wait ? history::history_index_lock(state.root)
                                                             : history::history_index_try_lock(state.root);
    if (!locked.ok()) {
      std::cerr << "archive pending sync ledger not replayed: the history index lock: "
                << io_error_code(locked.error()) << "\n";
      return;
    }
    if (!*locked) return;
    index_lock.emplace(std::move(*locked));
    std::vector<std::pair<std::string, std::string>> files;
    files.reserve(pending.size());
    for (const PendingArchiveFile& entry : pending) files.emplace_back(entry.drive_id, entry.file_name);
    // A file the hook could not settle keeps its entry, whatever the entry's kind.
    const std::vector<std::pair<std::string, std::string>> unsettled = before->before_replay_locked(state, files);
    if (!unsettled.empty()) {
      const std::set<std::pair<std::string, std::string>> kept(unsettled.begin(), unsettled.end());
      std::erase_if(pending, [&](const PendingArchiveFile& entry) {
        return kept.contains({entry.drive_id, entry.file_name});
      });
    }
  }
  for (const auto& entry : pending) (void)replay_pending_entry(state, entry);
}

}  // namespace kelvo::archive
