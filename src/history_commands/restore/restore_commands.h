// Restoring a stored version of a tracked file: over the working file ("overwrite")
// or beside it as a dated copy ("new_file", the default), into the drive's folder or,
// for a WebDAV drive, onto its server.
//
// The working file is never replaced unless its current content is safe in the
// history first: an overwrite records the current file (for WebDAV the current remote
// file, fetched) as a backup version, and when that backup cannot be made the restore
// stops with "restore_backup_failed" and leaves the file as it was, recording nothing
// (a working file whose content cannot be read, capture::capture_source_unreadable,
// gets no backup version). Restored content goes into a temporary file beside its
// target ("<stem>.restore-tmp.<pid>.<ms>", history/documents/drive_folder_temp_names.h;
// one a killed restore leaves is removed at the next start) and is renamed into place;
// a restored copy never replaces an existing file, and its own history is seeded
// under the history index lock held since before it appeared, without a relink, so it
// is never taken for the working file moved. Passing files of a WebDAV restore live in
// the private temporary folder and are removed on every path.
//
// A restore into a folder never reads or writes outside it: the drive folder is opened
// (a drive's own folder checked to be the one it was given, drives/drive_folder.h) and
// every file is reached beneath it without following a link (drives/drive_file_beneath.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"
#include "drives/drive_records.h"

namespace kelvo::history_commands {

// The reply of a restore.
struct RestoreLocalVersionResult {
  std::string restored_path;                    // the written file, or "WebDAV: <drive> / <remote path>"
  std::optional<std::string> backup_version_id;  // the backup recorded before the restore, or null
  std::optional<uint64_t> backup_timestamp_ms;   // that backup's time, or null
  std::optional<uint64_t> backup_saved_at_ms;    // when the file it kept was saved (its savedAtMs), or null
  // True when the restored content could not be checked: no content hash is known for
  // the version (one lost with a damaged history document); absent otherwise.
  std::optional<bool> content_unverified;
};

// Where a test makes the protective backup of a restore fail (installed with
// Services::provide<RestoreBackupFaults>); the program installs none.
class RestoreBackupFaults {
 public:
  virtual ~RestoreBackupFaults() = default;
  // A code that the backup of this file fails with in place of being recorded, or none.
  virtual std::optional<std::string> backup_fault(std::string_view drive_id, std::string_view file_name) = 0;
};

// Restores `version_id` of the file (see the file comment). Checks, in order: the mode
// (restore_mode_parse), the drive id and file name, the version id ("invalid_input");
// then under the I/O lock the history index, drives.json and the activity log.
// Errors after that: "drive_not_found" (an unregistered drive for which no folder is
// found), "restore_not_supported" (a registered drive without a folder),
// "invalid_path" (a name that would leave the folder, a drive folder that is not the
// one the drive was given, a link on the way to the file, or for an overwrite a
// working file that is a link: nothing is written or recorded; a new copy beside a
// working file that is a link is made without a backup), the drive folder's own
// errors (a missing one is "path_not_found"), the version resolution's codes, "missing_password" and
// "keychain_error" (WebDAV, before anything is written), "restore_backup_failed",
// "restore_copy_names_exhausted", the content's codes, "materialized_size_mismatch",
// the upload's codes, the file system's codes. Appends "history.restore" and emits
// "history:timeline-changed" on success. A version whose stored content fails its
// hash check ("version_content_corrupt") is found before anything lands in the
// folder or is uploaded: the working file keeps its bytes, no copy or temporary file
// appears (a WebDAV overwrite has recorded its backup of the remote file by then),
// and "history.version_content_check_failed" is appended. A restore into a folder
// holds the I/O lock once for its history work, from finding the version through
// materialising, the backup, the placing and the records to the activity entry, and
// opens the file's history once for it (the history index lock, then the file's
// handle; a restored copy's own history is opened after that handle is closed). A
// WebDAV restore takes the I/O lock for each step that touches the core's files and
// releases it for transfers.
Result<RestoreLocalVersionResult> restore_local_history_version(AppState& state, const std::string& drive_id,
                                                                const std::string& file_name,
                                                                const std::string& version_id,
                                                                const std::optional<std::string>& mode);

// The folder a file of `drive_id` is restored into when its drive is not registered
// or has no folder of its own: a portable workspace of the drive; else the local drive
// folder that an earlier restore of this drive id and file name (among the newest 400
// activity entries) wrote into; else the only local drive folder holding the file.
std::optional<std::filesystem::path> resolve_drive_root(const AppState& state, const std::vector<Drive>& drives,
                                                        std::string_view drive_id, std::string_view file_name);

// The time a restored copy's name carries: `now_ms` as the local date and time to the
// minute, "2026-12-16 13.37" (a dot between hour and minute, as file names can hold).
std::string restored_copy_time_text(uint64_t now_ms);

// A free name beside `working_file` for a restored copy: "<stem> (<word> <time>).<ext>"
// with restored_copy_time_text, then the counters " 2" to " 50" after the time; the word
// is "Recovered" for the locale "en", "복구됨" otherwise. "restore_copy_names_exhausted"
// when all are taken.
Result<std::filesystem::path> restored_copy_name(const std::filesystem::path& working_file, std::string_view locale,
                                                 uint64_t now_ms);

// The detail texts of the versions a restore records ("ko" or "en").
std::string restore_working_file_text(std::string_view version_id, std::string_view locale);
std::string restore_saved_as_new_text(std::string_view version_id, std::string_view locale);

// What a restore made a version as, told by the detail text it recorded in it (either
// language): the restored working file, a restored copy's first version, the backup kept
// before an overwrite; none for any other text.
enum class RestoreMade { none, restored, restored_copy, backup };
RestoreMade restore_made_of(std::string_view detail);

}  // namespace kelvo::history_commands

namespace kelvo::kit {

template <>
struct RecordSpec<history_commands::RestoreLocalVersionResult> {
  using R = history_commands::RestoreLocalVersionResult;
  static constexpr std::string_view name = "RestoreLocalVersionResult";
  static constexpr auto fields =
      std::tuple{field("restoredPath", &R::restored_path), field("backupVersionId", &R::backup_version_id),
                 field("backupTimestampMs", &R::backup_timestamp_ms),
                 field("backupSavedAtMs", &R::backup_saved_at_ms).when_present(),
                 field("contentUnverified", &R::content_unverified).when_present()};
};

}  // namespace kelvo::kit
