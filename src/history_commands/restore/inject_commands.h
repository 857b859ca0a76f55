// Injecting a version: the content of an earlier version of a file (typically from
// another branch) recorded as a new version on the file's active branch, with the
// branch head and the source version as its parents. The working file is not touched.
#pragma once

#include <string>

#include "base/result.h"
#include "core/app_state.h"
#include "history/records/recent_file_item.h"

namespace kelvo::history_commands {

// Records the content of `source_version_id` as a new "manual_backup" version of the
// file and marks it: the active branch ("main" when blank), parents [active head,
// source] without repeats or itself, commitKind "inject" and a summary naming both
// branches (quoting the source's short label when it has one). The content passes
// through a private temporary file, removed on every path. Returns the recorded item
// (before the marking). Errors: "invalid_input"; "io_error" (broken lock); the ensure
// steps' and the history load's codes; "version_not_found" (no such version, and the
// Live Guard slot); the content's codes (for "version_content_corrupt", a source
// whose stored content fails its hash check, nothing is recorded and
// "history.version_content_check_failed" is appended); "version_content_unverified"
// (a source without a content hash, one lost with a damaged history document: its
// content cannot be checked and is not made a new, trusted version; nothing is
// recorded); the recording's and the
// patch's codes (a version recorded but not marked stays). Holds the I/O lock
// throughout; appends "history.version_inject".
Result<history::RecentFileItem> history_inject_version(AppState& state, const std::string& drive_id,
                                                       const std::string& file_name,
                                                       const std::string& source_version_id);

// The summary of an injected version.
std::string inject_summary(std::string_view source_title, const std::optional<std::string>& label,
                           std::string_view target_title);

}  // namespace kelvo::history_commands
