// Where a command finds a drive file's current content (a checkpoint on request, the
// working file of a branch merge): the WebDAV server of a WebDAV drive (read whole into
// memory) or the drive's local folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/result.h"
#include "core/app_state.h"
#include "drives/drive_file_beneath.h"
#include "drives/drive_records.h"

namespace kelvo::history_commands {

// The save reason of every checkpoint on request.
inline constexpr std::string_view kManualBackupReason = "manual_backup";

// How a drive's file is reached, decided before anything is read.
struct WorkingFileRoute {
  bool webdav = false;
  // Local drives: the file's path beneath the drive folder (local_file's entry path,
  // good while this route is held); none when there is nothing to read.
  std::optional<std::filesystem::path> local_path;
  std::optional<DriveFileBeneath> local_file;  // the drive folder and the file's folder, held open
  bool local_refused = false;  // a link on the way, the file itself a link, or another drive folder
  std::string server_url, mount_point, username, password;  // WebDAV drives
};

// The first drive whose id equals `drive_id` byte for byte; none when there is none.
const Drive* find_drive_by_id(const std::vector<Drive>& drives, std::string_view drive_id);

// The route to `file_name` on `drive`. A WebDAV drive (type "webdav", ASCII case
// ignored) needs its server URL ("invalid_server_url"), its user name ("auth_failed")
// and a stored password that is not blank ("keychain_error" when the store fails,
// "missing_password"; the password trimmed as the WebDAV client signs in with it); checked in that order, before anything is sent. Any other
// drive: the name's bytes on disk beneath its trimmed localMountPath (the drive's own
// folder, checked: drives/drive_file_beneath.h), none when it has no folder, the name
// is empty or refused by relative_path_is_safe (absolute, a drive prefix, a ".."
// component, a control character), or the drive folder or the file's folder cannot be
// opened; none with local_refused when a link stands on the way or in the file's
// place, or the drive folder is not the one the drive was given.
Result<WorkingFileRoute> working_file_route(const AppState& state, const Drive& drive, std::string_view file_name);

// Reads the file of a WebDAV route into memory; the WebDAV client's error otherwise.
IoResult<std::string> read_webdav_working_file(const WorkingFileRoute& route, std::string_view file_name);

}  // namespace kelvo::history_commands
