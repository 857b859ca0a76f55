// Where a command finds a drive file's current content (a checkpoint on request, the
// working file of a branch merge): the WebDAV server of a WebDAV drive (read whole into
// memory) or the drive's local folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/beneath_open.h"
#include "base/io_error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "capture/record_local_version.h"
#include "core/app_state.h"
#include "drives/drive_records.h"

namespace kelvo::history_commands {

// The save reason of every checkpoint on request.
inline constexpr std::string_view kManualBackupReason = "manual_backup";

// How a drive's file is reached, decided before anything is read.
struct WorkingFileRoute {
  bool webdav = false;
  std::optional<std::filesystem::path> local_path;  // local drives: the joined path
  std::string server_url, mount_point, username, password;  // WebDAV drives
};

// The first drive whose id equals `drive_id` byte for byte; none when there is none.
const Drive* find_drive_by_id(const std::vector<Drive>& drives, std::string_view drive_id);

// The folder of a drive's files on this computer: its localMountPath, else its
// systemMountPath (a mounted drive's), trimmed; none when both are absent or blank.
std::optional<std::filesystem::path> drive_mount_folder(const Drive& drive);

// The route to `file_name` on `drive`. A WebDAV drive (type "webdav", ASCII case
// ignored) needs its server URL ("invalid_server_url"), its user name ("auth_failed")
// and a stored password that is not blank ("keychain_error" when the store fails,
// "missing_password"; the password trimmed as the WebDAV client signs in with it); checked in that order, before anything is sent. Any other
// drive: its localMountPath joined with the name, none when it has no folder or the
// name is empty or refused by relative_path_is_safe (absolute, a drive prefix, a ".."
// component, a control character).
Result<WorkingFileRoute> working_file_route(const AppState& state, const Drive& drive, std::string_view file_name);

// Reads the file of a WebDAV route into memory; the WebDAV client's error otherwise.
IoResult<std::string> read_webdav_working_file(const WorkingFileRoute& route, std::string_view file_name);

// A local drive's file opened beneath the drive's folder, for a capture to read the
// file opened here rather than whatever its path names when the capture opens it.
struct LocalWorkingFile {
  std::optional<BeneathEntry> place;  // the folder holding the file, when it was opened
  UniqueFd file;                      // the file, when it was opened

  // Gives `request` its source: the open file (source_fd); else, when only its folder
  // opened (the file is there but could not be opened), the file's path through that
  // folder, so that the capture meets the same failure and records it; else none (the
  // file or a folder on its way is not there: a checkpoint without content).
  void give_to(capture::RecordVersionRequest& request) const;
};

// Opens `relative` (the file's path below the drive folder, as the disk spells it) of
// the local drive `drive`: the drive folder as drives/drive_folder.h opens and checks it,
// then every folder on the way and the file itself without following a link
// (base/beneath_open.h), read-only and non-blocking. Errors: "invalid_path" when the
// drive's folder is not the one it was given (moved away, replaced by a link) or a link
// lies on the way (the file itself being one). A drive without a folder, or a folder or
// file that is not there or cannot be opened, is no error: less is opened.
Result<LocalWorkingFile> open_local_working_file(const AppState& state, const Drive& drive,
                                                 std::string_view relative);

}  // namespace kelvo::history_commands
