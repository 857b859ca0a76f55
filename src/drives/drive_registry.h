// The drive registry: operations on drives.json under the data root.
//
// Nothing is kept in memory between operations: each one reads the whole file and,
// when it changes something, writes the whole file back atomically. Every operation
// holds the registry's process-wide mutex for its whole read-change-write cycle, so
// concurrent changes never lose each other. That mutex is innermost: nothing else is
// locked while it is held.
//
// Failures are IoErrors whose message is the error code: the file layer's codes
// ("path_not_found", "invalid_json", "permission_denied", ...) or the registry's own
// ("invalid_input", "invalid_server_url", "invalid_drive_type", "invalid_drive_id",
// "cloud_history_drive_exists", "drive_not_found"); io_error_code passes them on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drives/drive_records.h"
#include "settings/app_preferences.h"
#include "base/io_error.h"
#include "base/result.h"

namespace kelvo {

// drives.json larger than this is moved aside unread.
inline constexpr uint64_t kDrivesFileMaxBytes = 8388608;
inline constexpr size_t kMaxDrives = 256;
// The longest name and local folder path a drive keeps: longer input is refused
// with "invalid_input" (validate_new_drive), longer stored values are cut
// (clamp_drive_list). Other records (projects) cap their names and paths by the same.
inline constexpr size_t kDriveNameMaxBytes = 512;
inline constexpr size_t kDriveLocalPathMaxBytes = 8192;

// True for a local folder path a drive may keep: absolute ('/' first), without NUL
// or another control character (has_control_character), and naming a folder below
// the file-system root (not "/", "///", "/." or "/a/.."). A relative path would be
// resolved against whatever the working folder happens to be, and the root would get
// the drive's ".kelvo" folder.
bool local_folder_path_is_acceptable(std::string_view path);

// What the user gives for a new drive or for a change of a drive's settings.
// `password` is never written into drives.json.
struct NewDrive {
  std::string name;
  std::string type;
  std::optional<std::string> server_url;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> mount_point;
  std::optional<std::string> local_mount_path;
  std::optional<std::string> local_bookmark;
  std::optional<std::string> webdav_usage;

  bool operator==(const NewDrive&) const = default;
};

// A NewDrive that passed validate_new_drive: texts trimmed, limits kept, name and
// type present, a serverUrl the WebDAV client takes (base/server_url.h). The type is read once: `kind` is the drive
// kind it names, and then `fields().type` is that canonical kind. A type that names
// no kind is kept (trimmed) and registering such a record gives
// "invalid_drive_type". Commands receive it as a checked argument (the record's
// failures are their codes).
class ValidNewDrive {
 public:
  using Raw = NewDrive;
  static Result<ValidNewDrive> from_arg(const NewDrive& raw);

  const NewDrive& fields() const { return fields_; }
  const NewDrive* operator->() const { return &fields_; }
  // "s3", "smb", "sftp", "local" or "webdav"; none for any other type.
  const std::optional<std::string>& kind() const { return kind_; }
  bool is(std::string_view kind) const { return kind_ && *kind_ == kind; }

 private:
  friend IoResult<ValidNewDrive> validate_new_drive(const NewDrive& new_drive);
  NewDrive fields_;
  std::optional<std::string> kind_;
};

// Writes {"v": 1, "drives": []} when drives.json does not exist; an existing file is
// left alone. A failure to inspect an existing file is returned and nothing is written.
IoStatus ensure_drives_file(const std::filesystem::path& data_root);

// The raw file, neither clamped nor normalised. A file over 8 MiB is moved aside
// (".oversized.<pid>.<ms>", a line on standard error) and read as an empty registry
// with v 1; an unparsable one is moved aside (".corrupt.<pid>.<ms>", a line on standard
// error) and the registry is rebuilt from that copy and the folder records
// (drive_registry_rebuild.h), written, and read as rebuilt; the rebuild is said in the
// activity log and the protection summary once the registry's lock is let go ("invalid_json" only
// when the file could not be moved aside); one that is not a regular file (a FIFO, device or
// link: read_file_capped_at) is moved aside the same way and read as an empty registry.
// A missing file gives the not-found error.
IoResult<DrivesFile> read_drives_file(const std::filesystem::path& data_root);

// Cuts the list to its first 256 drives and each member to its byte limit (on a
// character boundary; a blank optional becomes absent; a bookmark over 4 MiB is
// dropped whole). True when anything changed.
bool clamp_drive_list(std::vector<Drive>& drives);

// Lower-cases and trims `type`, canonicalises `status` ("error" for an unknown type,
// "offline" for an unknown status) and `webdavUsage` (only on WebDAV drives; a
// "kelvo_history" mount folder marks the cloud-history drive when no usage is
// stored). True when anything changed.
bool normalize_drive(Drive& drive);

// Reads, clamps and normalises the registry, rewriting the file when anything changed
// (a failed rewrite is ignored). Read errors are returned as they are.
IoResult<std::vector<Drive>> load_drives(const std::filesystem::path& data_root);

// The first drive of load_drives with exactly this id, or none.
IoResult<std::optional<Drive>> find_drive(const std::filesystem::path& data_root, std::string_view id);

// One of "s3", "smb", "sftp", "local", "webdav" for the trimmed, lower-cased text.
std::optional<std::string> parse_drive_type(std::string_view text);
// One of "online", "syncing", "offline", "error" for the trimmed, lower-cased text.
std::optional<std::string> normalize_drive_status(std::string_view text);
// The canonical status, or "invalid_input".
Result<std::string> normalize_status_arg(std::string_view status);
// "cloud_history" for "cloud_history"/"cloudhistory" (trimmed, any case), else "protection".
std::string normalize_webdav_usage(const std::optional<std::string>& usage);

// A WebDAV drive (type, any case) whose webdavUsage is "cloud_history" (any case).
bool drive_is_cloud_history(const Drive& drive);
// Read and clamp only: whether / which (first in file order) drive is the cloud-history one.
IoResult<bool> has_cloud_history_drive(const std::filesystem::path& data_root);
IoResult<std::optional<Drive>> find_cloud_history_drive(const std::filesystem::path& data_root);

// Checks raw byte limits ("invalid_input"), trims the texts (blank optionals become
// absent, the password stays as given), requires a name and a type ("invalid_input")
// and, when a serverUrl is given, one that parse_server_url takes (http or https, a
// valid host and port, no user information, query or fragment; else
// "invalid_server_url", so a password inside a URL is never stored); refuses a name,
// type or username holding a control character ("invalid_input"), such a mountPoint
// ("invalid_path") and a localMountPath that local_folder_path_is_acceptable refuses
// ("invalid_local_path"); then reads the type (see ValidNewDrive).
IoResult<ValidNewDrive> validate_new_drive(const NewDrive& new_drive);

// The registering operations below take a validated record; one whose type names no
// kind gives "invalid_drive_type" before anything is read.

// Takes a fresh id (next_drive_id from the current time) and inserts the drive, all
// under one hold of the mutex. The new drive as written.
IoResult<Drive> create_drive_from_new(const std::filesystem::path& data_root, const ValidNewDrive& new_drive);

// Appends a drive built from `new_drive` under `id` (status "offline", not mounted).
// A missing file counts as empty; a second cloud-history drive gives
// "cloud_history_drive_exists". Does not check that the id is free.
IoResult<Drive> insert_drive(const std::filesystem::path& data_root, std::string_view id,
                             const ValidNewDrive& new_drive);

// Inserts under `id` (trimmed; it must be of the generated form, else
// "invalid_drive_id"), or patches the drive that already has it.
IoResult<Drive> upsert_drive_with_id(const std::filesystem::path& data_root, std::string_view id,
                                     const ValidNewDrive& new_drive);

// Replaces the settings of the first drive with `id` by the patch's (a bookmark only
// when the patch has one); id, status, mount state, read-only flag, creation time and
// override are kept.
IoResult<Drive> apply_drive_patch(const std::filesystem::path& data_root, std::string_view id,
                                  const ValidNewDrive& patch);

// Sets the first drive's status (canonical; "invalid_input" otherwise) and
// updatedAtMs, also when the status is unchanged.
IoResult<Drive> set_drive_status(const std::filesystem::path& data_root, std::string_view id,
                                 std::string_view status);

// Sets the first drive's mounted flag; a given path replaces systemMountPath, no path
// clears it on unmount and keeps it on mount.
IoResult<Drive> set_drive_mounted(const std::filesystem::path& data_root, std::string_view id,
                                  bool mounted, const std::optional<std::string>& system_mount_path);

// Stores the normalised override (minFileBytes into 1 MiB..1 GiB, allow-list
// normalised, fullSnapshotEveryNVersions at most 64) on the first drive; none clears it.
IoResult<Drive> set_drive_delta_override_record(const std::filesystem::path& data_root,
                                                std::string_view id,
                                                const std::optional<DeltaDriveOverride>& override_);

// Removes every drive with `id`; "drive_not_found" (nothing written) when there is none.
IoStatus remove_drive_record(const std::filesystem::path& data_root, std::string_view id);

// Removes every drive with `id` from `drives`, keeping the others' order; the count removed.
size_t drive_list_remove_id(std::vector<Drive>& drives, std::string_view id);

}  // namespace kelvo
