// Captures one after the other under one hold of the history index lock, for a caller
// that records many files at once (the local watcher's turn): the index is read once
// and written once a flush, and "history:timeline-changed" is emitted once a flush,
// where record_local_version reads and writes the whole index and emits for every
// version; the timeline archive hears of the batch's files once a flush too (the
// activity catalogue written once, the rows in one transaction). Each capture is
// otherwise record_local_version's: its own file-history handle, stripe and commit,
// the same outcomes and errors.
//
// Durability is committed by the group: the captures write their contents, documents
// and catalogue parts without a sync each (core/group_commit.h), and every flush syncs
// the file systems they wrote, contents and documents first, then the archive's parts,
// before the history index and the timeline event that tell of them. While the owner
// holds the batch, a flush only cuts the batch (what its captures noted for the sync,
// the archive's held syncs, the index as they left it) and leaves the syncs, the
// archive's rows and parts, the index write and the event to the batch's flusher
// thread, and the next captures go on meanwhile: the index session keeps their changes
// apart from the flusher's copy and takes the flusher's write as its own
// (capture_index_session.h). The next flush, and end(), wait for the flusher first
// (its error is theirs); where no thread can be had (a thread or address-space limit),
// the flush writes what it cut itself, still holding the lock, rather than throw and
// leave the cut unwritten: one flush at most is under way, the lock is let go only
// between two flushes' index writes, and what a flush cut is on the disk once the
// next flush (or end()) returns, so that the caller's activity entries telling of a
// flush's versions wait for the next flush. end() returns with everything written and
// synced. The notice of unsynced captures (unsynced_captures.h) names the batch's files
// on the disk before the first unsynced write, and goes once the batch ends with every
// sync done, so that a start after an unclean end checks them. When the notice cannot
// be written, the batch syncs each write as a lone capture does, and the archive hears
// of that capture at once rather than at the flush (its write noted on the archive's
// pending ledger first), since nothing else would answer for it after a kill.
//
// The relink of a renamed file takes the history index lock itself, so a capture that
// may relink (RecordVersionRequest::known_orphans absent or not empty) flushes and lets
// the lock go first, and takes it again after the relink. Readers of the index see the
// batch's versions after the flush: a caller flushes at least every few hundred
// milliseconds (flush_due).
//
// One thread owns a batch (the lock's mutex belongs to it): it holds, records, flushes
// and ends it. Captures that cannot relink may also be recorded alongside, on other
// threads (the watcher's capture workers), each of another file, while the owner
// holds the batch; a flush waits for the captures in progress and starts none until
// it is done.
//
// Locks: the owner's history index lock, then the batch's gate (shared by captures in
// progress, exclusive for a flush), then each capture's file stripe; the batch's own
// mutex and the index session's are leaves. The flusher takes stripes only (under the
// owner's lock), and never the gate: a flush holding the gate waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/file_lock.h"
#include "base/worker_thread.h"
#include "capture/capture_index_session.h"
#include "history/documents/deferred_archive_syncs.h"
#include "capture/record_local_version.h"
#include "capture/unsynced_captures.h"
#include "core/app_state.h"
#include "core/group_commit.h"

namespace kelvo::capture {

// A batch is flushed once it holds this many captures, or this long after its first,
// when no flush is being written; while one is, at most kCaptureBatchMaxWaiting
// captures are recorded before the flush waits for it.
inline constexpr size_t kCaptureBatchMaxVersions = 256;
inline constexpr std::chrono::milliseconds kCaptureBatchMaxHold{500};
inline constexpr size_t kCaptureBatchMaxWaiting = 2048;

class CaptureBatch {
 public:
  explicit CaptureBatch(const AppState& state);
  // Flushes what is left (an error then goes to standard error), and takes the notice
  // of unsynced captures away when every sync succeeded.
  ~CaptureBatch();
  CaptureBatch(const CaptureBatch&) = delete;
  CaptureBatch& operator=(const CaptureBatch&) = delete;

  // Names files the batch may record, ahead of their captures: the notice of unsynced
  // captures lists them from now on (one synced write for them all). A capture of a
  // file not announced announces it first. The notice's write error (the batch then
  // syncs each write until an announcement succeeds).
  IoStatus announce(const std::vector<UnsyncedCaptureFile>& files);
  // record_local_version within the batch, on the owner's thread.
  IoResult<RecordedCheckpoint> record(const RecordVersionRequest& request);
  // The owner takes the history index lock for the captures recorded alongside (the
  // lock's error) and keeps holding it: each flush lets it go and takes it again, so
  // that others waiting for it get their turn; end() lets it go.
  IoStatus hold();
  // Flushes and lets the lock go (the destructor ends the batch too).
  IoStatus end();
  // Whether `request` may be recorded alongside: it cannot relink (known_orphans given
  // and empty).
  static bool can_record_alongside(const RecordVersionRequest& request);
  // record_local_version within the batch, from any thread, while the owner holds the
  // batch (else the hold's error, or "io_error"); for a request can_record_alongside
  // accepts, of a file no other capture in progress records.
  IoResult<RecordedCheckpoint> record_alongside(const RecordVersionRequest& request);
  // Whether the batch should be flushed now (kCaptureBatchMaxVersions or
  // kCaptureBatchMaxHold reached, on the services' monotonic clock).
  bool flush_due() const;
  // Syncs what the captures wrote, writes the archive's rows and parts and syncs them,
  // writes the index when a capture changed it, emits the timeline event once when any
  // did, and lets the history index lock go (left to the flusher while the owner holds
  // the batch, as above: what the last flush cut is then on the disk). The first error
  // of a sync or the index write, of this flush when it wrote itself, or of the last
  // one the flusher wrote.
  IoStatus flush();
  // Waits for the flush the flusher may have under way; its error.
  IoStatus wait_for_flusher();

 private:
  IoStatus hold_lock();
  // flush(), letting the lock go (`keep_holding` false) or taking it again.
  IoStatus flush_and(bool keep_holding);
  // The capture itself, under the gate.
  IoResult<RecordedCheckpoint> record_under_gate(const RecordVersionRequest& request, const std::string& file_name);
  // What a flush cut: the captures' writes to sync, the archive's held syncs and the
  // index as the captures left it.
  struct Behind {
    GroupCommit::Noted written;  // the captures' writes, synced first
    std::vector<history::DeferredArchiveSyncs::Pending> archive;
    std::optional<CaptureIndexSession::Snapshot> index;
    IoStatus index_read;  // the session's error when the index could not be taken
  };
  // Writes `behind`: the captures' writes synced, then the archive's rows and parts and
  // their sync, then the index and the event.
  IoStatus write_behind(Behind behind);

  const AppState& state_;
  // The group the captures' writes wait for, and the caller's state with it among
  // copied services.
  std::shared_ptr<GroupCommit> group_;
  AppState group_state_;
  // The captures' own state: group_state_, with the archive's syncs held back until the
  // flush (history/documents/deferred_archive_syncs.h) when an archive is installed.
  history::ArchiveSyncDeferral archive_syncs_;
  // The archive's parts written by a flush, with their own group: its sync, beside the
  // next captures, never takes theirs away from the next flush's.
  std::shared_ptr<GroupCommit> parts_group_;
  AppState parts_state_;
  // The state of a capture whose notice could not be written: the caller's, with a
  // group never made active, so that each of its writes syncs itself whatever another
  // capture's notice does to group_ meanwhile.
  AppState own_syncs_state_;
  // The flush being written, and its outcome (read after the join); none when no
  // thread could be had (the flush then wrote it itself).
  std::optional<WorkerThread> flusher_;
  IoStatus flusher_status_;
  std::atomic<bool> flusher_busy_{false};
  // The notice of unsynced captures as written, and its files' keys.
  UnsyncedCaptures notice_;
  std::set<std::pair<std::string, std::string>> announced_;
  bool every_sync_done_ = true;
  // Shared by the captures in progress, exclusive for a flush.
  std::shared_mutex gate_;
  // Guards the notice, the counts and the hold's state below; a leaf.
  mutable std::mutex mutex_;
  bool holding_ = false;  // hold() was called and end() not yet
  bool held_ = false;     // the lock is held
  std::optional<IoError> hold_error_;
  CaptureIndexSession session_;
  ProcessFileLock lock_;
  size_t captures_ = 0;  // since the last flush
  std::optional<std::chrono::steady_clock::time_point> first_at_;
};

}  // namespace kelvo::capture
