// Where a tracked file lives on this computer: the drive's folder and a file name
// joined under it, or the working copy of an opened version.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "drives/drive_records.h"

namespace kelvo::watch {

// The folder under which the drive's files lie: for a WebDAV drive (type "webdav" in
// any case) its trimmed localMountPath, else its trimmed systemMountPath; for every
// other type its trimmed localMountPath. None when that is absent or blank.
std::optional<std::string> drive_local_root(const Drive& drive);

// `root` joined with `file_name` (its bytes as they are, never trimmed) when the name is not empty, passes
// relative_path_is_safe (no control character or NUL, not absolute or rooted, no
// drive prefix, no ".." component) and the joined path is a regular file (a final
// link, a folder, a FIFO or a device does not count); else none.
std::optional<std::filesystem::path> resolve_drive_relative_path(const std::filesystem::path& root,
                                                                 std::string_view file_name);

// Where the file `drive_id` / `file_name` lives: first the opened path of the
// open-version context when that context loads, is fresh (opened at most 8 hours ago
// by the services' wall clock; a clock before 1970 counts as fresh), names exactly
// this drive id and file name, and its trimmed opened path is a regular file; else the
// file under the drive's folder (drive_local_root of the registry's drive with exactly
// this id, then resolve_drive_relative_path of the name's bytes on disk,
// file_key_disk_name: `file_name` is a file-name key). None when the registry cannot be
// loaded, the drive is missing or has no folder, or nothing is found. Takes no lock.
std::optional<std::filesystem::path> resolve_file_abs_path(const AppState& state, std::string_view drive_id,
                                                           std::string_view file_name);

// True when resolve_file_abs_path finds a regular file.
bool orphan_file_exists(const AppState& state, std::string_view drive_id, std::string_view file_name);

// orphan_file_exists for many names of one drive, the registry and the open-version
// context read once, when this is made (a look over a drive's histories asks it for each).
class DriveFilePresence {
 public:
  DriveFilePresence(const AppState& state, std::string_view drive_id);
  // What orphan_file_exists(state, drive_id, file_name) answers, from what was read.
  bool exists(std::string_view file_name) const;

 private:
  std::optional<std::filesystem::path> root_;
  std::string drive_id_;
  std::optional<std::string> opened_name_;  // the fresh context's file name, when it is of this drive
};

// True when anything at all stands at the name's bytes on disk (file_key_disk_name of
// `file_name`) under the drive's folder (drive_local_root): a regular
// file, a link (also one that points nowhere), a folder or any other entry; also when
// whether something stands there cannot be told. False when the registry cannot be
// loaded, the drive is missing or has no folder, the name is refused by
// relative_path_is_safe, or the folder holds no entry of that name. Takes no lock.
bool drive_file_name_taken(const AppState& state, std::string_view drive_id, std::string_view file_name);

}  // namespace kelvo::watch
