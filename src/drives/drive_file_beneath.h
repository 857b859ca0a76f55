// A local drive's file reached beneath the drive's folder: the folder opened (and,
// for a drive's own folder, checked to be the one the drive was given:
// drive_folder.h), then the folder holding the file opened beneath it without
// following a link (base/beneath_open.h). Whatever is done to the file afterwards goes
// through that folder's descriptor or its BeneathEntry paths, so a link put on the way
// or a folder swapped meanwhile never leads outside the drive folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/beneath_open.h"
#include "base/io_error.h"
#include "base/unique_fd.h"
#include "os/volumes/volume_probe.h"

namespace kelvo {

// The drive folder and, beneath it, the folder holding one file.
struct DriveFileBeneath {
  UniqueFd root;       // the drive folder
  BeneathEntry entry;  // the folder holding the file, and the file's name
};

// Opens `folder` to work beneath it. With `drive_id` (the folder is that registered
// drive's own) through open_drive_folder, which refuses a folder that is not the one
// kept for the drive ("invalid_path"); without one (a folder found some other way: a
// portable workspace, a folder an earlier restore wrote into) the folder as it is,
// O_DIRECTORY ("invalid_path" when it is not a folder). Otherwise the operating
// system's error.
IoResult<UniqueFd> open_drive_root(const std::filesystem::path& data_root, std::optional<std::string_view> drive_id,
                                   const std::filesystem::path& folder);

// open_parent_beneath of `relative` beneath `root_fd`; with `make_folders` the folders
// on the way that are missing are made first, each beneath the one before (mode 0755),
// so none is made through a link. Errors as open_parent_beneath's, and mkdir's.
IoResult<BeneathEntry> open_file_folder_beneath(int root_fd, std::string_view relative, bool make_folders);

// open_drive_root of `folder`, then open_file_folder_beneath of `relative` in it.
IoResult<DriveFileBeneath> open_drive_file(const std::filesystem::path& data_root,
                                           std::optional<std::string_view> drive_id,
                                           const std::filesystem::path& folder, std::string_view relative,
                                           bool make_folders);

// The existing regular file `relative` (a name relative_path_is_safe accepts, trimmed)
// of drive `drive_id`, opened for reading beneath its folder: the drive's trimmed
// localMountPath (checked as its own), else the portable workspace a scan of `probe`
// finds. None when there is no such drive or folder, when the file is missing or not a
// regular file, when a link stands anywhere on the way (its own name included), or
// when the drive's folder is not the one it was given.
struct FoundDriveFile {
  std::filesystem::path path;  // the drive folder's path joined with the name (for logs and replies)
  UniqueFd file;               // the file, opened read-only (O_NONBLOCK)
  // A path that opens this very file ("/proc/self/fd/<n>") for calls that take a path,
  // whatever is put at `path` meanwhile; good while `file` is held.
  std::filesystem::path read_path() const;
};
std::optional<FoundDriveFile> find_drive_file_beneath(const std::filesystem::path& data_root,
                                                      const VolumeProbe& probe, std::string_view drive_id,
                                                      std::string_view relative);

}  // namespace kelvo
