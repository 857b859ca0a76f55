// The full backup: a "manual_backup" checkpoint of every recent file of the history
// index, then the oldest unprotected version pruned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::history_commands {

struct FullBackupPruneResult {
  uint32_t backup_count = 0;                     // files whose new checkpoint was recorded
  std::optional<std::string> deleted_version_id;  // the pruned version; none when none was deleted
};

// The run without the I/O lock (the caller holds it, or runs alone):
//  1. history index, drive list and activity log ensured (their codes);
//  2. the recent list (no filter, at most 200) and the drive list (their codes);
//  3. each distinct (drive id, file name) pair, in order of first appearance, is
//     checkpointed from its WebDAV server or its local folder (working_file_sources.h):
//     pairs of unregistered drives, of drives without a folder, with refused names,
//     reached through a link or in a drive folder that is not the drive's
//     (open_local_working_file), whose WebDAV read fails or whose recording fails are
//     skipped, and so is a pair whose active branch head already holds the file's
//     content (no copy of it is added); a WebDAV drive
//     without server URL, user name or usable password ends the run with that code
//     (earlier checkpoints stay, nothing is pruned); each recorded pair counts and
//     appends "history.checkpoint" (driveId, driveName, fileName, reason,
//     fullBackup true);
//  4. the oldest version that the one protection rule does not keep and whose content
//     another version of its file still holds (find_oldest_prunable_version; its
//     walk's error is returned) is deleted, the
//     rule asked again under the deletion's stripe; its id is reported only when it
//     was deleted. A checkpoint of this run is never pruned: when it is the oldest,
//     nothing older is prunable and nothing is deleted.
Result<FullBackupPruneResult> history_full_backup_core(AppState& state);

// history_full_backup_core under the I/O lock ("io_error" when it is broken).
Result<FullBackupPruneResult> history_full_backup_and_prune_oldest(AppState& state);

}  // namespace kelvo::history_commands

namespace kelvo::kit {

template <>
struct RecordSpec<history_commands::FullBackupPruneResult> {
  using R = history_commands::FullBackupPruneResult;
  static constexpr std::string_view name = "FullBackupPruneResult";
  static constexpr auto fields = std::tuple{
      field("backupCount", &R::backup_count),
      field("deletedVersionId", &R::deleted_version_id),
  };
};

}  // namespace kelvo::kit
