// Writing one version's bytes into a file, from wherever the version's content lies:
// its stored snapshot or delta, or its copy in the cloud history.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "archive/version_location.h"
#include "base/result.h"
#include "core/app_state.h"
#include "core/command_frame.h"

namespace kelvo::history_commands {

// The code of a version whose stored content is not the content its hash names
// (history/chunks/version_content.h).
inline constexpr std::string_view kVersionContentCorrupt = "version_content_corrupt";
// The activity entry of a restore, open or inject stopped by that code.
inline constexpr std::string_view kVersionContentCheckFailedActivity = "history.version_content_check_failed";
// The code of an operation refused because the version's content cannot be checked
// (version_content_unverified below).
inline constexpr std::string_view kVersionContentUnverified = "version_content_unverified";

// True when the content of the version `source` describes cannot be checked: no
// content hash is known for it (one lost with a damaged history document, which the
// repair could not find again). Such content is never given as a plain success: the
// reply says it could not be checked.
bool version_content_unverified(const archive::VersionSource& source);

// Writes the content of the version `source` describes into `destination` (replacing
// it by rename) and returns its length. The stored content is checked against the
// source's content hash while it is written. A blank snapshotRel takes the cloud copy
// (its cloudVersionId); `cloud_fallback` also takes it when the stored content cannot
// be produced or fails its check. Errors: "snapshot_not_available" (neither a stored
// reference nor a cloud id), the stored content's codes (version_content.h;
// "version_content_corrupt" among them), the cloud download's code. On failure the
// destination is as it was, or removed after a failed download.
Result<uint64_t> write_version_content(const AppState& state, const archive::VersionSource& source,
                                       const std::filesystem::path& destination, bool cloud_fallback);

// When `code` is "version_content_corrupt": adds to `frame` the entry
// kVersionContentCheckFailedActivity with driveId, fileName, versionId, operation
// ("restore", "open", "inject") and errorCode. Nothing for any other code.
void add_content_check_failed_activity(CommandFrame& frame, std::string_view code, std::string_view drive_id,
                                       std::string_view file_name, std::string_view version_id,
                                       std::string_view operation);

// The same for a caller that holds no frame: enters one of its own (the activity log
// made sure of) and finishes it; an entry whose frame cannot be entered is dropped.
void record_content_check_failed(AppState& state, std::string_view code, std::string_view drive_id,
                                 std::string_view file_name, std::string_view version_id, std::string_view operation);

}  // namespace kelvo::history_commands
