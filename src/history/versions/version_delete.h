// Deleting one version of a tracked file's history, with everything that belongs to it:
// its entry (its children re-attached to its parents), its stored files when no other
// version refers to them, its recent items, its auto-save activity entries and the
// chunks nothing needs any more. The id "live_guard_slot" names the Live Guard slot of
// the history index, which is removed instead.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/records/history_index.h"  // kLiveGuardSlotVersionId
#include "history/records/local_history_version.h"

namespace kelvo::history {

// Removes version `version_id` (exact bytes) of the file's history and tells the pages
// the timeline changed. "version_not_found" when no such version (or, for
// "live_guard_slot", no slot of this file); a load or save failure is returned and
// changes nothing; failures after the document is written (files, index, activity
// log, chunks) are ignored. The document is parsed once, through one write handle
// (file_history.h): that a failed save had written the document is told by the file
// at the document path having been replaced, not by reading it again. Makes no policy checks (pins, protected reasons) of its own: a caller
// that refuses some versions passes its check in VersionDeleteOptions below.
// The version's snapshot, thumbnails and chunks go through the save's orphan removal
// (orphan_files.h): a file another version of any copy of the document still refers
// to stays. Locks: the file's lock stripe from the load to the save; then, the stripe
// released (the index lock comes before a stripe), the history index lock for
// removing the version's recent items. The slot case takes only the index lock, for
// its load-change-write. The caller holds no history lock.
IoStatus history_delete_version_core(const AppState& state, std::string_view drive_id,
                                     std::string_view file_name, std::string_view version_id);

// A check of the version about to be deleted, run under the file's lock stripe after
// the load and before anything changes: a failure refuses the deletion and is returned.
using VersionDeleteCheck = std::function<IoStatus(const LocalHistoryVersion&)>;

struct VersionDeleteOptions {
  VersionDeleteCheck check;      // empty: none; never run for "live_guard_slot"
  bool index_lock_held = false;  // the caller holds the history index lock
};

// `options.check` refuses under the same stripe hold as the deletion, so nothing can
// change the version between the check and its removal. With
// `options.index_lock_held` the caller already holds the history index lock (taken
// before any stripe, as the order wants): the index is then loaded, changed and written
// without taking that lock again, and a caller holding a loaded index must not write
// its copy afterwards without loading it again.
IoStatus history_delete_version_core(const AppState& state, std::string_view drive_id,
                                     std::string_view file_name, std::string_view version_id,
                                     const VersionDeleteOptions& options);

// history_delete_version_core for a caller that holds the history index lock.
IoStatus history_delete_version_core_index_locked(const AppState& state, std::string_view drive_id,
                                                  std::string_view file_name, std::string_view version_id);

// Removes, keeping the order of the rest, every entry whose trimmed text equals `text`.
void remove_string_from_list(std::vector<std::string>& list, std::string_view text);

}  // namespace kelvo::history
