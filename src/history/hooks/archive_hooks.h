// What the history store tells the timeline archive, and asks of it.
//
// The archive follows the history documents (they stay the source of truth) and lies
// in a layer above this one, so it reaches the store through this interface, which it
// installs in the services (Services::provide<TimelineArchiveHooks>). Without an
// installed archive every call here does nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

struct HistoryDocumentStamp;  // document_journal.h

// What one save changed in a document, against the document as it was loaded: the
// versions that are new or whose record changed, the ids of those it no longer holds,
// and whether a stored file a version referred to may be referred to no more (a
// version gone, or one kept whose stored paths or pool changed): a save that only adds
// versions or changes their other fields leaves no file behind.
struct HistoryDocumentChanges {
  std::vector<std::string> written_version_ids;
  std::vector<std::string> removed_version_ids;
  bool stored_files_released = false;
  // The save wrote the document at its file's current document path (not a copy found
  // elsewhere), under the file's stripe, right before the archive is told: what the
  // archive then holds of the file is that document's (archive/catalog_part_summary.h).
  // False wherever it is not known so (a held-back sync, a merge of several saves).
  bool written_at_current_path = false;
  // The write was noted before it was made (before_history_write, passed on): its sync
  // ends that note. False for a sync of writes that noted nothing (a batch of captures,
  // a document emptied after a move), which leaves this process's notes of the files
  // to the writes that made them.
  bool write_noted = true;
};

// The changes from `before` (the document as loaded) to `after` (as written), compared
// version by version through their ids; versions listed twice count by their first entry.
HistoryDocumentChanges history_document_changes(const LocalHistory& before, const LocalHistory& after);

// One file's document as just written and what the write changed (both the caller's,
// alive for the call).
struct HistoryWriteChanges {
  const LocalHistory* doc = nullptr;
  const HistoryDocumentChanges* changes = nullptr;
};

// The files of a held-back sync (a batch of captures), whose documents are read when
// the archive asks, under its own locks, rather than under the files' stripes.
class HistoryWritesToRead {
 public:
  virtual ~HistoryWritesToRead() = default;
  // The files' documents as they are now, each with its changes; a file that has no
  // document is given as an empty one (its rows go), and one whose document cannot be
  // read is left out (unreadable() is then true). A document whose stamp at its path is
  // the one it was read with is not read again. The result lives until the next call.
  virtual std::vector<HistoryWriteChanges> read_current() = 0;
  // Whether a read_current() left out a document that could not be read (not one that
  // is missing): the sync then does not stand for that file.
  virtual bool unreadable() const { return false; }
};

class TimelineArchiveHooks {
 public:
  virtual ~TimelineArchiveHooks() = default;
  // Said before a write of the file's document: should the process end between the
  // write and the archive's sync (a kill, a power cut), the archive still learns of the
  // file (at the next start, or before it is next read). The sync after the write
  // takes the note back. The default notes nothing (a writer whose syncs are held back
  // answers for its files itself, as a batch of captures does with its notice).
  virtual void before_history_write(const AppState& state, std::string_view drive_id, std::string_view file_name) {
    (void)state, (void)drive_id, (void)file_name;
  }
  // Said before the writes of several files (distinct drive id / file name pairs)
  // are made, in place of each one's before_history_write: their notes in one go.
  // Returns, for each, whether it is now noted for one write of it (then
  // before_noted_history_write comes just before that write, or
  // history_writes_not_made when it is not made after all); a file not noted says
  // before_history_write itself. The default notes none.
  virtual std::vector<bool> before_history_writes(const AppState& state,
                                                  std::span<const std::pair<std::string, std::string>> files) {
    (void)state;
    return std::vector<bool>(files.size(), false);
  }
  // Said just before the write of a file that before_history_writes noted (its note is
  // made sure of, not counted again). The default does nothing.
  virtual void before_noted_history_write(const AppState& state, std::string_view drive_id,
                                          std::string_view file_name) {
    (void)state, (void)drive_id, (void)file_name;
  }
  // Said of files noted by before_history_writes whose write was not made after all:
  // their notes are released as a sync's would be. The default does nothing.
  virtual void history_writes_not_made(const AppState& state,
                                       std::span<const std::pair<std::string, std::string>> files) {
    (void)state, (void)files;
  }
  // Said of files noted by before_history_writes whose write was not made here, but
  // whose document may have been written by another writer since relying on the same
  // note: this process's count of each is dropped and the notes stay on the ledger (for
  // the replay). The default does nothing.
  virtual void history_writes_left_noted(const AppState& state,
                                         std::span<const std::pair<std::string, std::string>> files) {
    (void)state, (void)files;
  }
  // Said when a write announced by before_history_write failed (its document too
  // large, an I/O error): no sync follows, and what the note put on the ledger stays
  // as a repair of the file. The default does nothing.
  virtual void history_write_failed(const AppState& state, std::string_view drive_id, std::string_view file_name) {
    (void)state, (void)drive_id, (void)file_name;
  }
  // Said when no write followed a before_history_write (the writer took another way,
  // which notes the file again if it writes): that one note is taken back, as its sync
  // would. The default does nothing.
  virtual void history_write_not_made(const AppState& state, std::string_view drive_id, std::string_view file_name) {
    (void)state, (void)drive_id, (void)file_name;
  }
  // Brings the archive's rows of the document's file in line with `doc` (just
  // written); a failure is the archive's own (it queues the file for repair).
  virtual void sync_after_history_write(const AppState& state, const LocalHistory& doc) = 0;
  // The same after a save that changed only what `changes` names (the archive held the
  // document as loaded): only those rows are written or removed. The default syncs
  // the whole document.
  virtual void sync_changes_after_history_write(const AppState& state, const LocalHistory& doc,
                                                const HistoryDocumentChanges& changes) {
    (void)changes;
    sync_after_history_write(state, doc);
  }
  // sync_changes_after_history_write for several files written one after the other
  // (a batch of captures): the archive may write them together. The default syncs
  // each on its own.
  virtual void sync_many_changes_after_history_writes(const AppState& state,
                                                      const std::vector<HistoryWriteChanges>& files) {
    for (const HistoryWriteChanges& file : files) sync_changes_after_history_write(state, *file.doc, *file.changes);
  }
  // The sync after a save that knew its document only by its fields and newest
  // versions (`newest`, each strictly newer than every version it leaves out, as a
  // history summary's) and put the one version `changes` names at their front: before
  // the save the front was `front_before_id` and the document had the stamp
  // `document_before`. True when the archive is in line with the document (its note
  // taken back, as a sync does); false when what it holds does not settle the sync, the
  // caller then syncs from the whole document. The default answers false.
  virtual bool sync_front_after_newest_write(const AppState& state, const LocalHistory& newest,
                                             const HistoryDocumentChanges& changes, std::string_view front_before_id,
                                             const HistoryDocumentStamp& document_before) {
    (void)state, (void)newest, (void)changes, (void)front_before_id, (void)document_before;
    return false;
  }
  // The sync after a save that knew its document only as above and changed the one
  // held version `changes` names in place (`newest` holds it as saved; `before` is the
  // version as it was, the document's stamp then `document_before`). True when the
  // archive is in line with the document (its note taken back); false sends the caller
  // to the whole document's sync. The default answers false.
  virtual bool sync_change_after_newest_write(const AppState& state, const LocalHistory& newest,
                                              const HistoryDocumentChanges& changes, const LocalHistoryVersion& before,
                                              const HistoryDocumentStamp& document_before) {
    (void)state, (void)newest, (void)changes, (void)before, (void)document_before;
    return false;
  }
  // Queues the file for a later sync (the archive's pending ledger), for a caller that
  // could not read its document soundly now. The default does nothing.
  virtual void sync_later(const AppState& state, std::string_view drive_id, std::string_view file_name) {
    (void)state;
    (void)drive_id;
    (void)file_name;
  }
  // sync_many_changes_after_history_writes for files whose writers hold no stripe now:
  // each step of the sync (the catalogue, the rows) takes its lock, then reads the
  // documents (writes.read_current()), then writes them, so a writer that saves one of
  // the files after that read syncs after that step. True when every step was written;
  // false when one failed, or when this archive does not sync so (the default): the
  // caller then syncs the files under their stripes.
  virtual bool sync_many_changes_reading(const AppState& state, HistoryWritesToRead& writes) {
    (void)state, (void)writes;
    return false;
  }
  // Indexes one version of a file.
  virtual IoStatus upsert_version(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                  const LocalHistoryVersion& version) = 0;
  // The archive's version rows of one file, newest first by time, at most `limit`.
  // Each row is given as a version that carries only what a row holds (id, time,
  // size, thumbnail and snapshot paths, reason and its label, note, tags, cloud
  // version id, pin, summary, milestone flag and title, risk detail, source, pool id,
  // branch id, and the content hash the row keeps, none for a row written before rows
  // kept one); the other fields are empty or absent. An archive that cannot be
  // opened or read fails. The default lists nothing.
  virtual IoResult<std::vector<LocalHistoryVersion>> list_file_versions(const AppState& state,
                                                                        std::string_view drive_id,
                                                                        std::string_view file_name, size_t limit) {
    (void)state, (void)drive_id, (void)file_name, (void)limit;
    return std::vector<LocalHistoryVersion>{};
  }
};

// The installed archive's before_history_write; nothing without one.
void timeline_archive_before_history_write(const AppState& state, std::string_view drive_id,
                                           std::string_view file_name);
// The installed archive's history_write_failed; nothing without one.
void timeline_archive_history_write_failed(const AppState& state, std::string_view drive_id,
                                           std::string_view file_name);
// The installed archive's history_write_not_made; nothing without one.
void timeline_archive_history_write_not_made(const AppState& state, std::string_view drive_id,
                                             std::string_view file_name);
// The installed archive's sync_after_history_write; nothing without one.
void timeline_archive_sync_after_history_write(const AppState& state, const LocalHistory& doc);
// The installed archive's sync_changes_after_history_write; nothing without one.
void timeline_archive_sync_changes_after_history_write(const AppState& state, const LocalHistory& doc,
                                                       const HistoryDocumentChanges& changes);

// The installed archive's sync_front_after_newest_write; true without one (there is
// nothing to sync).
bool timeline_archive_sync_front_after_newest_write(const AppState& state, const LocalHistory& newest,
                                                    const HistoryDocumentChanges& changes,
                                                    std::string_view front_before_id,
                                                    const HistoryDocumentStamp& document_before);
// The installed archive's sync_change_after_newest_write; true without one.
bool timeline_archive_sync_change_after_newest_write(const AppState& state, const LocalHistory& newest,
                                                     const HistoryDocumentChanges& changes,
                                                     const LocalHistoryVersion& before,
                                                     const HistoryDocumentStamp& document_before);

// The installed archive's list_file_versions; nothing without one.
IoResult<std::vector<LocalHistoryVersion>> timeline_archive_list_file_versions(const AppState& state,
                                                                               std::string_view drive_id,
                                                                               std::string_view file_name,
                                                                               size_t limit);

// The installed archive's upsert_version; success without one.
IoStatus timeline_archive_upsert_version(const AppState& state, std::string_view drive_id,
                                         std::string_view file_name, const LocalHistoryVersion& version);

}  // namespace kelvo::history
