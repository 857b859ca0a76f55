// Checkpoints on request: the user's checkpoint of one file ("manual_backup"), and
// Live Guard's, which is switched off.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "core/app_state.h"
#include "core/argument_types.h"
#include "history/records/recent_file_item.h"

namespace kelvo::history_commands {

// A checkpoint's file name: its file-name key (history::FileKey::from_arg, never
// trimmed: "a.psd " is a file of its own), 1 to 8192 bytes; else "invalid_input".
struct CheckpointFileNameRule {
  static Result<std::string> check(std::string_view text);
};
using CheckpointFileName = CheckedText<CheckpointFileNameRule>;

// Records the file's current content as a "manual_backup" version and returns its
// recent item. The content comes from the drive's WebDAV server or its local folder
// (working_file_sources.h: the file opened beneath the drive folder, never through a
// link, and read from that descriptor); without a file name, a drive that is not
// registered, a file that is missing or a name that cannot be joined, a content-less
// entry is recorded (under "수동 백업" without a file name). Holds the I/O lock
// throughout; appends "history.checkpoint" (driveId, driveName, fileName, reason,
// historyEventId).
// Errors: "io_error", the ensure and drive-list codes, the WebDAV route's codes
// ("invalid_server_url", "auth_failed", "keychain_error", "missing_password"), the
// WebDAV read's code, "invalid_path" (recording nothing) for a local file reached
// through a link or a drive folder that is not the one the drive was given, the
// recording's code.
Result<history::RecentFileItem> history_create_user_checkpoint(AppState& state, DriveId drive_id,
                                                               std::optional<CheckpointFileName> file_name);

// Checks the two arguments (validate_drive_file_args: "invalid_input") and then always
// fails with "live_guard_disabled". Takes no lock and touches nothing.
Result<history::RecentFileItem> history_create_live_guard_checkpoint(std::string drive_id, std::string file_name);

}  // namespace kelvo::history_commands
