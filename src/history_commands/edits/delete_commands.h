// Deleting history on the user's request: one version, or a file's whole local history
// with its versions in the cloud history. Versions worth keeping
// (history/versions/version_protection.h) are refused unless `force` is set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::history_commands {

// Deletes one version (capture::history_delete_version_checked; "live_guard_slot"
// clears the file's Live Guard slot whatever `force` says) and appends
// "history.version_delete" {driveId, fileName, versionId, force}. Refusals:
// "version_not_found", "version_delete_pinned", "version_delete_protected_reason".
// The version's copy in the cloud history stays.
Status history_delete_version(AppState& state, const std::string& drive_id, const std::string& file_name,
                              const std::string& version_id, std::optional<bool> force);

// Deletes the file's local history (delete_file_history_core) under the I/O lock,
// then, with the lock released, each cloud version it carried: a deletion that
// succeeds or finds the version gone counts; "cloud_history_disabled" ends the loop;
// any other failure is a line on standard error. Appends "history.file_history_delete"
// {driveId, fileName, force, versionCount, cloudVersionCount, cloudDeletedCount} and
// answers the number of local versions deleted. Refusals: the load's code,
// "version_not_found" (no versions), "file_history_delete_protected".
Result<uint32_t> history_delete_file_history(AppState& state, const std::string& drive_id,
                                             const std::string& file_name, std::optional<bool> force);

}  // namespace kelvo::history_commands
