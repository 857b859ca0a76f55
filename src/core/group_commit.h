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
#include <set>

#include "base/atomic_file.h"
#include "base/io_error.h"
#include "core/app_state.h"

namespace kelvo {

class GroupCommit {
 public:
  // What writers under the group leave to its sync: `bytes_and_names` (a batch of
  // captures, which can check its writes after an unclean end), or `names_only` (the
  // bytes of each file synced before it takes its name, so a power cut keeps the old or
  // the new complete file; only the folders' syncs are grouped: for writes that may be
  // lost but must never be torn, such as the recent-files listing's back-fill).
  enum class Defers { bytes_and_names, names_only };
  explicit GroupCommit(Defers defers = Defers::bytes_and_names) : defers_(defers) {}

  // Whether writers leave their syncs to the group (false at first): its owner turns
  // it on once it can answer for the writes after an unclean end, and off when it no
  // longer can; while off, writers sync each write.
  void set_active(bool active);
  bool active() const;
  // Notes that a file in `folder` (an existing folder) was written without a sync.
  void note_written(const std::filesystem::path& folder);
  // Syncs each file system noted since the last sync, once (`names_only`: each noted
  // folder, the first sync carrying the others' renames with it on a journalled file
  // system, without writing out what other programs left in the page cache); the first
  // error (the others are synced all the same). Nothing noted: nothing to do.
  IoStatus sync();
  // What was noted since the last sync or take, taken out, to be synced later by
  // sync_noted() (on any thread): the writes noted after the take wait for the next.
  struct Noted {
    std::map<dev_t, std::filesystem::path> file_systems;
    std::set<std::filesystem::path> folders;
  };
  Noted take_noted();
  // Syncs what `noted` names, as sync() does; the first error.
  static IoStatus sync_noted(const Noted& noted);
  Defers defers() const { return defers_; }
  // Whether writes were noted since the last sync.
  bool pending() const;

 private:
  const Defers defers_;
  mutable std::mutex mutex_;
  bool active_ = false;
  std::map<dev_t, std::filesystem::path> noted_;  // a folder of each file system written
  std::set<std::filesystem::path> noted_folders_;  // names_only: every folder written
};

// The durability of a write into `folder` (an existing folder) under `state`: when its
// services hold an active GroupCommit, noted there, by_group_sync (or
// name_by_group_sync for a names_only group); else now.
Durability write_durability(const AppState& state, const std::filesystem::path& folder);

}  // namespace kelvo
