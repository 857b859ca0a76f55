// The History page's protection summary, the orphaned file histories of a drive (the
// candidates for relinking), and the two array fields of a page of versions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"
#include "core/argument_types.h"
#include "history/records/history_command_records.h"
#include "history/records/history_index.h"
#include "history/records/local_history_document.h"
#include "history/records/local_history_version.h"

namespace kelvo::history_commands {

// The stored level, subtitle and time of the history index's safety summary, with the
// protected-file count recomputed (history_index_safety_status). `drive_id` is
// trimmed (blank: absent) and must be at most 8192 bytes ("invalid_input"); it does
// not narrow the result. Under the I/O lock, after history_index_ensure.
Result<history::SafetyStatus> history_get_safety_status(AppState& state, std::optional<std::string> drive_id);

// The drive's histories whose file no longer exists (file_identity_orphan_candidates),
// newest first, at most `limit` (absent: 100; clamped to 1..500); `exclude_file_name`
// (trimmed, blank: none) is left out by its file-name key. Under the I/O lock, after
// history_index_ensure. Errors: "io_error", the ensure's and the listing's codes.
Result<std::vector<history::OrphanFileHistoryRow>> history_list_orphan_file_histories(
    AppState& state, DriveId drive_id, std::optional<uint32_t> limit, std::optional<std::string> exclude_file_name);

// Appends `"branches":[...]` (compact LocalHistoryBranch objects, in list order) to the
// page object being written in `object_text`, after a comma unless the object is still
// empty ("{").
void serialize_history_branches_field(std::string& object_text, const std::vector<history::LocalHistoryBranch>& branches);

// Appends `"versions":[...]` (compact LocalHistoryVersion objects) the same way.
void serialize_history_versions_field(std::string& object_text, const std::vector<history::LocalHistoryVersion>& versions);

}  // namespace kelvo::history_commands
