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
// before the history index, the timeline event and the activity entries that tell of
// them. The notice of unsynced captures (unsynced_captures.h) names the batch's files
// on the disk before the first unsynced write, and goes once the batch ends with every
// sync done, so that a start after an unclean end checks them. When the notice cannot
// be written, the batch syncs each write as a lone capture does.
//
// The relink of a renamed file takes the history index lock itself, so a capture that
// may relink (RecordVersionRequest::known_orphans absent or not empty) flushes and lets
// the lock go first, and takes it again after the relink. Readers of the index see the
// batch's versions after the flush: a caller flushes at least every few hundred
// milliseconds (flush_due). One thread uses a batch from its first record to its end:
// the lock's mutex belongs to that thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/file_lock.h"
#include "capture/capture_index_session.h"
#include "history/documents/deferred_archive_syncs.h"
#include "capture/record_local_version.h"
#include "capture/unsynced_captures.h"
#include "core/app_state.h"
#include "core/group_commit.h"

namespace kelvo::capture {

// A batch is flushed once it holds this many captures, or this long after its first.
inline constexpr size_t kCaptureBatchMaxVersions = 256;
inline constexpr std::chrono::milliseconds kCaptureBatchMaxHold{500};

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
  // record_local_version within the batch.
  IoResult<RecordedCheckpoint> record(const RecordVersionRequest& request);
  // Whether the batch should be flushed now (kCaptureBatchMaxVersions or
  // kCaptureBatchMaxHold reached, on the services' monotonic clock).
  bool flush_due() const;
  // Syncs what the captures wrote, writes the archive's rows and parts and syncs them,
  // writes the index when a capture changed it, emits the timeline event once when any
  // did, and lets the history index lock go. The first error of a sync or the index
  // write.
  IoStatus flush();

 private:
  IoStatus hold_lock();

  const AppState& state_;
  // The group the captures' writes wait for, and the caller's state with it among
  // copied services.
  std::shared_ptr<GroupCommit> group_;
  AppState group_state_;
  // The captures' own state: group_state_, with the archive's syncs held back until the
  // flush (history/documents/deferred_archive_syncs.h) when an archive is installed.
  history::ArchiveSyncDeferral archive_syncs_;
  // The notice of unsynced captures as written, and its files' keys.
  UnsyncedCaptures notice_;
  std::set<std::pair<std::string, std::string>> announced_;
  bool every_sync_done_ = true;
  CaptureIndexSession session_;
  ProcessFileLock lock_;
  size_t captures_ = 0;  // since the last flush
  std::optional<std::chrono::steady_clock::time_point> first_at_;
};

}  // namespace kelvo::capture
