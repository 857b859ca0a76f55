// Merging a branch of a file's history into its active branch: the working file's
// current content is recorded as a new version and made a merge commit on the active
// branch, with the heads of both branches as parents and a Korean summary naming
// them (the label of history_command_support.h). File contents are not combined;
// the merged branch stays as it was.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "core/app_state.h"
#include "history/records/local_history_version.h"
#include "history/records/recent_file_item.h"

namespace kelvo::history_commands {

// The summary of merging `source_branch_id` into `target_branch_id` (titles from
// branch_title_for_id), quoting `label` when there is one.
std::string merge_summary_text(std::string_view source_branch_id, std::string_view target_branch_id,
                               const std::optional<std::string>& label);

// Merges `source_branch_id` (trimmed, exact id) into the active branch, holding the
// I/O lock throughout. Refusals, in order: "invalid_input" (arguments, or the source
// is the active branch), the ensure steps' codes, the history load's, "branch_not_found"
// (no such branch or no head), the drive registry's, then where the working file lies:
// a WebDAV drive needs its server ("invalid_server_url"), user name ("auth_failed")
// and password ("keychain_error", "missing_password") and its file is downloaded (the
// download's code); a drive with a local folder gives the file below it
// (join_relative_checked: "invalid_path" for a name that would leave the folder),
// opened beneath the drive folder and read from that descriptor (open_local_working_file:
// "invalid_path", nothing recorded, for a link on the way or a drive folder that is not
// the drive's); otherwise the capture records no content. The capture ("manual_backup", the
// summary as its detail) and the patch that makes it a merge commit (active branch,
// parents [target head, source head] without the commit itself or repeats, commit
// kind "merge", the summary) return their codes. Appends "history.branch_merge"
// {driveId, fileName, branchId, sourceBranchId, historyEventId} and answers the
// capture's recent item (as captured, without the merge fields).
Result<history::RecentFileItem> history_merge_branch(AppState& state, const std::string& drive_id,
                                                     const std::string& file_name,
                                                     const std::string& source_branch_id);

}  // namespace kelvo::history_commands
