// Many writes made durable together, with one sync of each file system they went to,
// where a sync of every file and its folder would cost a disk flush each (a burst of
// new files spent most of its time waiting for those flushes).
//
// A writer that finds a GroupCommit among its services (a batch of captures provides
// one, capture/capture_batch.h) writes with Durability::by_group_sync and notes where
// it wrote (write_durability does both); sync() then syncs each noted file system once
// (syncfs), after which every noted write is on the disk. Whoever provides the
// GroupCommit owes that sync before anything that relies on the writes (the history
// index, the activity log), and keeps a way to check them after an unclean end
// (capture/unsynced_captures.h). Thread-safe; the mutex is a leaf.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "base/atomic_file.h"
#include "base/io_error.h"
#include "core/app_state.h"

namespace kelvo {

class GroupCommit {
 public:
  // Whether writers leave their syncs to the group (false at first): its owner turns
  // it on once it can answer for the writes after an unclean end, and off when it no
  // longer can; while off, writers sync each write.
  void set_active(bool active);
  bool active() const;
  // Notes that a file in `folder` (an existing folder) was written without a sync.
  void note_written(const std::filesystem::path& folder);
  // Syncs each file system noted since the last sync, once; the first error (the others
  // are synced all the same). Nothing noted: nothing to do.
  IoStatus sync();
  // Whether writes were noted since the last sync.
  bool pending() const;

 private:
  mutable std::mutex mutex_;
  bool active_ = false;
  std::map<dev_t, std::filesystem::path> noted_;  // a folder of each file system written
};

// The durability of a write into `folder` (an existing folder) under `state`: when its
// services hold an active GroupCommit, by_group_sync, noted there; else now.
Durability write_durability(const AppState& state, const std::filesystem::path& folder);

}  // namespace kelvo
