// The steps opening a version and prefetching it share: where the file's live folder
// is, whether the cloud history can be asked, writing a version's bytes into the copy
// that stands for it, and copying the live file in its place when the version's bytes
// cannot be had.
//
// Every write goes through a staging file created beside its target with an
// exclusive, no-follow open (".kelvo-open-<pid>-<n>.part", which the local watcher
// ignores) and renamed over the target, so a link at the target is replaced, never
// followed, and a failed write leaves the target as it was and no staging file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/version_location.h"
#include "base/result.h"
#include "core/app_state.h"
#include "drives/drive_file_beneath.h"
#include "drives/drive_records.h"

namespace kelvo::history_commands {

// The folder a file of a drive lives in on this machine.
struct LiveFolder {
  std::optional<std::filesystem::path> folder;  // none: no live folder
  bool rebound_missing_drive = false;           // unregistered drive, folder found all the same
  std::optional<std::string> own_drive_id;      // the drive whose localMountPath `folder` is
};

// The live file `file_name` (a key: its name's bytes on disk are used) of `live`,
// opened beneath the live folder with its missing folders made (open_drive_file; the
// folder checked as its drive's own when it is one). Its path as replies give it is
// the live folder joined with the name. Errors: "invalid_path:invalid_path" for a name
// that would leave the folder (as before), "invalid_path" for a link on the way or a
// drive folder that is not the drive's, the I/O code of the failed open otherwise.
struct LiveFileBeneath {
  std::filesystem::path path;  // as replies give it
  DriveFileBeneath file;       // the drive folder and the file's folder, held open
};
Result<LiveFileBeneath> open_live_file(const AppState& state, const LiveFolder& live, std::string_view file_name);

// The isolated sibling of the live file made in the live file's folder
// (history::create_kelvo_new_sibling, through the held folder): its path as replies
// give it, and the path it is written through while `live` is held.
struct ClaimedSibling {
  std::filesystem::path path;
  std::filesystem::path write_path;
};
Result<ClaimedSibling> claim_live_sibling(const LiveFileBeneath& live, std::string_view file_name, uint64_t now_ms);

// The live folder of `drive_id` (trimmed) and `file_name`: a registered drive's
// trimmed localMountPath when present (own_drive_id set), else its systemMountPath
// (empty: none; a present but empty localMountPath does not fall back); none for the
// cloud history's drive; else the folder resolve_drive_root finds
// (rebound_missing_drive set when it finds one for a drive that is not registered).
LiveFolder find_live_folder(const AppState& state, const std::vector<Drive>& drives, std::string_view drive_id,
                            std::string_view file_name);

// The temporary copy of the file in the private temporary folder (made first):
// temp_copy_path with temp_copy_label of `stable_file_id`, else the id recorded for
// the file (stable_file_id_get), the drive id, file name and version id. Every other
// temporary copy is removed first (open_version_copy_cleanup_for_open, keeping this
// one). Errors: the private folder's codes.
Result<std::filesystem::path> prepare_temp_copy_target(const AppState& state,
                                                       std::optional<std::string> stable_file_id,
                                                       std::string_view drive_id, std::string_view file_name,
                                                       std::string_view version_id);

// Whether the cloud history's downloads are installed in the services.
bool cloud_history_configured(const AppState& state);

// Writes the content of the version `source` describes over `target` (parent folders
// made first) through a staging file beside it, with the cloud copy as a fallback
// when the stored content cannot be produced; returns the length. Errors: the
// content's codes (write_version_content), the staging file's or rename's I/O code.
Result<uint64_t> write_version_over(const AppState& state, const archive::VersionSource& source,
                                    const std::filesystem::path& target);

// Copies the regular file `source` (never a link) over `target` through a staging
// file beside it (parent folders made first). The I/O code of the failed step.
Status copy_file_over(const std::filesystem::path& source, const std::filesystem::path& target);

// After writing the version into `target` failed with `materialize_error`: copies the
// live file at `live` over the target when it may stand in for the version, true
// when it did. Nothing is copied (false) when live and target are the same path, when
// the live file is not a non-empty regular file (a link never counts), or, unless
// `forced_without_cloud`, when the error is not cloud-unavailable
// (is_cloud_unavailable_error) or the live file's size is not the known
// `expected_size`. A failed copy is its I/O code.
Result<bool> open_version_copy_write(const std::filesystem::path& live, const std::filesystem::path& target,
                                     std::optional<uint64_t> expected_size, std::string_view materialize_error,
                                     bool forced_without_cloud);

}  // namespace kelvo::history_commands
