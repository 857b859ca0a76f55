// Moving the history to another folder and back to the default one.
//
// Both operations hold off every writer of the history for their whole run: the
// history move lock (history_move_partial.h), then the application I/O lock, then the
// history index lock, then all 64 lock stripes in index order
// (history_lock_every_stripe). The saved location changes only after every file has
// been copied and verified, so a failed or cancelled move leaves the previous folder in
// force and whole; what it had added to the target is removed again, and what a killed
// move added is removed by the next start or move (history_move_partial.h).
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "core/io_lock.h"
#include "core/services.h"

namespace kelvo::history {

struct HistoryFolderMove {
  std::filesystem::path target;         // absolute (HistoryFolderTargetRule)
  std::optional<std::string> bookmark;  // saved beside the path, at most kHistoryFolderBookmarkMaxBytes
  bool migrate = false;                 // copy the current history into the target first
  bool delete_existing = false;         // then remove from the previous folder what was copied
};

// Makes `move.target` the history folder. Refreshes the location first, so the
// current root is the one the saved setting gives now. Refuses, before any work:
// "io_error" (a lock cannot be taken), "history_folder_same" and
// "history_folder_nested" (the target is the current root, or lies inside it or around
// it, on canonical paths), "history_folder_delete_needs_copy" (delete_existing without
// migrate: history that was not copied is never removed). With migrate, sends the
// progress events of HistoryCopyProgress while it copies; a copy failure answers its
// code, a stop request "history_folder_migration_cancelled", and nothing is switched.
// Then creates the target folder, saves the setting ("customPath", the target, the
// bookmark) atomically and refreshes, so the target is in force. With
// delete_existing, removes what was copied from the previous folder
// (remove_copied_history); its failure is answered after the switch.
Status move_history_folder(const std::filesystem::path& data_root, IoLock& io_lock, const Services& services,
                           const HistoryFolderMove& move, std::stop_token stop = {});

// Returns to the default folder "<data root>/History". With migrate, first copies the
// custom folder in force (or, when the setting names the cloud-history location, that
// drive's folder) into it, with progress events; a custom folder that is the default
// folder itself is not copied, one inside it or around it is "history_folder_nested".
// Then deletes the saved setting and refreshes. With `delete_existing` (and migrate),
// then removes from the custom folder what was copied and verified
// (remove_copied_history: an entry changed since its copy stays); otherwise the custom
// folder is left as it was. A failure or stop before the setting is deleted changes
// nothing of the location.
Status return_history_to_default_folder(const std::filesystem::path& data_root, IoLock& io_lock,
                                        const Services& services, bool migrate, bool delete_existing = false,
                                        std::stop_token stop = {});

}  // namespace kelvo::history
