// The branch table of a file's history from the History page: creating a branch from
// a stored version, deleting one, switching the active branch, and a branch's title
// and note. The change itself is the history store's (history/branches/branches.h); these
// bodies add the input checks, the I/O lock, the open-version context and the
// activity entry. Each answers the branch record concerned.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "core/app_state.h"
#include "history/records/local_history_document.h"

namespace kelvo::history_commands {

// Creates the branch `branch_id` (sanitised; none: "take/<ms>") at `from_version_id`
// and, with `switch_active` (absent: true), makes it active and points a fresh
// open-version context of the same file at it. A branchId over 8192 bytes as sent:
// "invalid_input". Activity "history.branch_create" {driveId, fileName,
// fromVersionId, branchId, branchType} with the new branch's id and type.
Result<history::LocalHistoryBranch> history_create_branch(AppState& state, const std::string& drive_id,
                                                          const std::string& file_name,
                                                          const std::string& from_version_id,
                                                          std::optional<std::string> branch_id,
                                                          std::optional<bool> switch_active);

// Deletes the branch (main: "branch_delete_main"); its versions and, when it was
// active, the active role go to the branch its base version lies on, else main.
// Answers the branch as it was. Activity "history.branch_delete" {driveId, fileName,
// branchId}.
Result<history::LocalHistoryBranch> history_delete_branch(AppState& state, const std::string& drive_id,
                                                          const std::string& file_name,
                                                          const std::string& branch_id);

// Makes the branch active and points a fresh open-version context of the same file
// at its head (else its base). Activity "history.branch_switch" {driveId, fileName,
// branchId}.
Result<history::LocalHistoryBranch> history_set_active_branch(AppState& state, const std::string& drive_id,
                                                              const std::string& file_name,
                                                              const std::string& branch_id);

// Replaces the branch's title and note (each trimmed, removed when absent or blank).
// A title over 2048 or a note over 65536 bytes: "invalid_input". Activity
// "history.branch_meta_update" {driveId, fileName, branchId, title, note} with the
// texts as sent (null when absent).
Result<history::LocalHistoryBranch> history_update_branch_meta(AppState& state, const std::string& drive_id,
                                                               const std::string& file_name,
                                                               const std::string& branch_id,
                                                               std::optional<std::string> title,
                                                               std::optional<std::string> note);

}  // namespace kelvo::history_commands
