// Keeping the timeline archive and the activity catalogue in step with the history
// documents, which stay the source of truth: the sync of one file after each write of
// its document, the pending ledger (pending_ledger.h) for files whose sync failed, and
// its replay before the archive is read.
//
// Lock order: the caller's locks (the I/O lock, the history index lock, the file's
// stripe), then the catalogue lock, released before the archive lock is taken. The
// ledger lock is never held while either is taken. The replay's caller holds no history
// lock (the replay may take the history index lock itself).
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/hooks/archive_hooks.h"
#include "history/records/local_history_document.h"


namespace kelvo::archive {

// Brings the catalogue and the archive in line with `doc`: nothing for a file that is
// one of the program's own storage paths (is_internal_history_path); otherwise the
// catalogue's entries of the file are replaced (archive_catalog_sync_file; its failure
// ends the sync before the archive is touched), then, under the archive lock and in
// one transaction, every version of `doc` that the timeline lists is written
// (history::timeline_listing: its near-duplicates folded, the reasons its drive does not
// show left out), the file's other archived versions are deleted and the file's facts
// (archive_file_facts.h) written; a document without listed versions also drops the
// file's row (and its facts). After success the archive holds exactly the versions of
// the file that its timeline lists, so the two count and show the same versions;
// after a failure the archive is as it was (the catalogue may already follow
// `doc`). An archive found damaged is repaired (archive_repair.h: set aside, rebuilt
// from every document) and the archive step run once more. The first failing step's
// error.
IoStatus timeline_archive_sync_file_history(const AppState& state, const history::LocalHistory& doc);

// The same after a save that changed only what `changes` names, while the archive held
// the document as it was loaded: the catalogue as above, then in one transaction the
// rows of the removed versions are deleted, and the versions near the written and
// removed ones (within the longest folding window, with the runs folding links them
// to: history::versions_may_fold) are written when the timeline lists them and
// deleted when it does not, so a save that folds an older one away, or a deletion that
// brings one back, moves the archive with it; then the file's facts are written (a
// save may change them alone; a document without listed versions drops the file's
// row). The other versions' rows are not touched, so the cost of the writes follows
// the change, not the length of the history. A damaged archive is repaired as above.
IoStatus timeline_archive_sync_file_changes(const AppState& state, const history::LocalHistory& doc,
                                            const history::HistoryDocumentChanges& changes);
// The rows part of timeline_archive_sync_file_changes (the catalogue is not touched),
// for a save that knows its document only by its fields and newest versions (`newest`,
// each strictly newer than every version it leaves out; a history summary's): true when
// written; false, nothing written, when those versions cannot settle every row the save
// may turn: a version removed, a written version not among them, a folding window or
// run that reaches their last one (history::TimelineListing::reaches_last), or none of
// them shown (whether the file keeps its row then depends on the others). The caller
// then syncs from the whole document. A damaged archive is repaired as above (the
// repair reads every document whole). Fails with the archive's failure.
IoResult<bool> timeline_archive_sync_rows_of_newest(const AppState& state, const history::LocalHistory& newest,
                                                    const history::HistoryDocumentChanges& changes);
// The sync of a save that knew its document only by its fields and newest versions
// (`newest`) and put the one version `changes` names at their front, where the front
// was `front_before_id` and the document had the stamp `document_before`: the version
// filed into the catalogue from its part's summary (archive_catalog_add_front_from_summary),
// then the rows written from `newest` (timeline_archive_sync_rows_of_newest). True when
// both were; false when either cannot be (the catalogue may then hold the version
// already): the caller syncs from the whole document. Fails with the archive's failure.
IoResult<bool> timeline_archive_sync_front_of_newest(const AppState& state, const history::LocalHistory& newest,
                                                     const history::HistoryDocumentChanges& changes,
                                                     std::string_view front_before_id,
                                                     const history::HistoryDocumentStamp& document_before);
// The sync of a save that knew its document as above and changed the one held version
// `changes` names in place, from `before` (the document's stamp then
// `document_before`): the catalogue's entries kept, its part's summary moved on to the
// document's stamp (archive_catalog_keep_entries_from_summary), then the rows written
// from `newest` as above. True when both were; false when either cannot be: the
// caller syncs from the whole document. Fails with the archive's failure.
IoResult<bool> timeline_archive_sync_change_of_newest(const AppState& state, const history::LocalHistory& newest,
                                                      const history::HistoryDocumentChanges& changes,
                                                      const history::LocalHistoryVersion& before,
                                                      const history::HistoryDocumentStamp& document_before);
// timeline_archive_sync_file_changes of several files at once: the catalogue loaded
// and written once, the rows in one transaction. The first failure is returned (the
// catalogue may then hold the files already, the rows none of them).
IoStatus timeline_archive_sync_files_changes(const AppState& state, const std::vector<history::HistoryWriteChanges>& files);
// timeline_archive_sync_files_changes of files whose writers hold no stripe: the
// documents are read (writes.read_current()) under the catalogue lock for the
// catalogue, and again inside the archive's transaction for the rows (a document
// unchanged since is not read again), so a writer that saves a file after a read
// syncs after that step and its own sync is never overwritten. The first failure is
// returned, as timeline_archive_sync_files_changes.
IoStatus timeline_archive_sync_files_reading(const AppState& state, history::HistoryWritesToRead& writes);
// The same after several history writes; when it fails, each file is synced on its own
// as timeline_archive_sync_changes_after_history_write does (queued for repair when
// that fails too).
void timeline_archive_sync_many_changes_after_history_writes(const AppState& state,
                                                             const std::vector<history::HistoryWriteChanges>& files);

// What the history store runs after each write of a document: the file sync, once
// more at once when it fails; after a success the file is taken off the ledger
// (timeline_archive_clear_pending with the document's drive id and file name as they
// stand); after two failures the file is queued (timeline_archive_pending_add) and
// "archive index sync failed after history write; queued for repair drive=<drive>
// file=<file>" is written to standard error. Never fails: the history write stands.
void timeline_archive_sync_after_history_write(const AppState& state, const history::LocalHistory& doc);
// The same with the changed rows only (timeline_archive_sync_file_changes): after its
// success a repair already queued for the file stays queued; its failure is followed
// by the whole file sync as above (clearing the file from the ledger when it succeeds).
void timeline_archive_sync_changes_after_history_write(const AppState& state, const history::LocalHistory& doc,
                                                       const history::HistoryDocumentChanges& changes);

// What the history store runs before each write of a document (the archive's
// before_history_write): the file is noted on the ledger (timeline_archive_pending_note_write),
// nothing for one of the program's own storage paths. The syncs above take the note
// off when they succeed (and leave the entry as a repair when they fail), so a
// process killed between the write and the sync leaves the file to the replay. Never
// fails: a note that cannot be written only leaves that window open.
void timeline_archive_note_history_write(const AppState& state, std::string_view drive_id,
                                         std::string_view file_name);

// Replays the ledger; the archive's queries run it before they read. For each entry in
// order, with the ledger lock released: the file's document wherever it lies
// (resolve_archive_file_history_path) is synced; a file with no document anywhere is
// removed from the archive (timeline_archive_remove_file; the catalogue stays). An entry
// that succeeded is then taken off the ledger as it stands by then. Failed entries stay in their place. With no ledger file it costs
// one file lookup. An entry this process noted for a write still to be synced is left
// to that sync (timeline_archive_pending_write_under_way). Each entry is replayed under
// its file's stripe, taken without waiting (history_try_file_lock, with no ledger lock
// held): a writer holds the stripe from its note to its document's write, and every
// writer but the recent-files back-fill to its sync, so an entry whose stripe is busy
// (a write under way here or in another process, or this thread holding a stripe)
// stays on the ledger for that write's sync or a later replay. The back-fill notes its
// files at once before it takes their stripes, and under each stripe puts its note back
// should a replay have taken it off meanwhile (timeline_archive_pending_keep_note)
// before the write. The back-fill releases
// the stripe once its document is written and syncs at its flush; a replay by another
// process meanwhile syncs the document as it then stands, back-filled rows included. Under the
// stripe the document is read, synced, and its entry taken off the ledger before the
// stripe is released. When the services hold a history::PendingReplayHooks (the
// capture layer's: the history index given the versions of those files it does not
// list, history/hooks/pending_replay_hooks.h), the history index lock is taken before
// the first entry and held until the last is done, and the hook is said the entries'
// files under it first: it lists what the documents hold, and a capture that commits a
// version holds that lock from before its commit, so none of any process commits one
// between the hook's listing and the entries' take-off; a capture's note left by a
// process ended before its index write leaves only once the index lists its version.
// The files the hook could not settle keep their entries. The lock is only tried
// (PendingReplayIndexLock::try_take, the archive reads', whose callers may hold the
// application I/O lock): when a capture, a turn's batch or a listing holds it, nothing
// is replayed and the ledger waits for a later replay. The start's replay, on its own
// task with no lock held, waits for it (PendingReplayIndexLock::wait), so the saves a
// killed process left noted are listed once the start is through with them. Without
// that lock (its file cannot be locked) nothing is replayed.
enum class PendingReplayIndexLock { try_take, wait };
void timeline_archive_drain_pending(const AppState& state,
                                    PendingReplayIndexLock index_wait = PendingReplayIndexLock::try_take);

}  // namespace kelvo::archive
