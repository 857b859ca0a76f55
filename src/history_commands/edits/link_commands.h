// Attaching a file's history to the name the file now has, after it was renamed or
// moved outside the program on the same drive.
#pragma once

#include <string>

#include "base/result.h"
#include "core/app_state.h"
#include "history/records/history_command_records.h"

namespace kelvo::history_commands {

// Moves the history of `from_file_name` (trimmed, at most 262144 bytes) to
// `to_file_name` (trimmed, at most 8192 bytes: an identifier's limit) under the I/O
// lock, through watch::file_identity_link_history. A skip ("empty_path",
// "unchanged", "both_exist", "collision") is a successful answer with applied false
// and no activity entry; an applied link appends "history.file_history_link"
// {driveId, fromFileName, toFileName, versionsAfter, stableFileId}.
Result<history::FileHistoryLinkResult> history_link_file_history(AppState& state, const std::string& drive_id,
                                                                 const std::string& from_file_name,
                                                                 const std::string& to_file_name);

}  // namespace kelvo::history_commands
