// A local drive's folder, opened for the work done beneath it and checked to be the
// folder the drive was given: Metadata/drive_folders.json keeps, for each drive, the
// folder's path with its device and inode as they were when the folder was picked (or,
// for a drive picked before they were kept, when it was first opened). A folder put in
// the place of that one (moved, or replaced by a link to another) is refused until the
// user picks the folder again. The file is guarded by its own small lock
// (.locks/drive_folders.json.lock), taken innermost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/record_kit/fields.h"
#include "base/unique_fd.h"

namespace kelvo {

inline constexpr std::string_view kDriveFoldersRel = "Metadata/drive_folders.json";
inline constexpr size_t kMaxDriveFolders = 4096;

// The folder a drive was given, as the file system told it apart.
struct DriveFolderIdentity {
  std::string drive_id;
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
};

struct DriveFolderIdentities {
  uint32_t v = 1;
  std::vector<DriveFolderIdentity> folders;
};

// Opens `folder`, the folder registered for `drive_id` (links on its own path are
// followed: the user may have picked a linked folder), as a directory descriptor to open
// the drive's files beneath (base/beneath_open.h). Its device and inode must be those
// kept for the drive at this path; when none are kept for this path they are kept now.
// Errors: "invalid_path" (kind invalid_input) when the folder is not the one kept, or not
// a folder; the operating system's error otherwise (not_found, permission_denied, ...).
IoResult<UniqueFd> open_drive_folder(const std::filesystem::path& data_root, std::string_view drive_id,
                                     const std::filesystem::path& folder);

// Keeps `folder`'s device and inode for `drive_id`, replacing what was kept (the user
// picked the folder, or picked it again). Nothing is kept when it cannot be opened.
IoStatus remember_drive_folder(const std::filesystem::path& data_root, std::string_view drive_id,
                               const std::filesystem::path& folder);

// What is kept, as the file holds it, read without the file's lock (it is written
// whole) and without setting an unreadable file aside: empty when it cannot be read.
std::vector<DriveFolderIdentity> kept_drive_folders(const std::filesystem::path& data_root);

// Forgets what was kept for `drive_id` (the drive was removed).
IoStatus forget_drive_folder(const std::filesystem::path& data_root, std::string_view drive_id);

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<DriveFolderIdentity> {
  using R = DriveFolderIdentity;
  static constexpr std::string_view name = "DriveFolderIdentity";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id).required(),
      field("path", &R::path).required(),
      field("device", &R::device).required(),
      field("inode", &R::inode).required(),
  };
};

template <>
struct RecordSpec<DriveFolderIdentities> {
  using R = DriveFolderIdentities;
  static constexpr std::string_view name = "DriveFolderIdentities";
  static constexpr auto fields = std::tuple{
      field("v", &R::v),
      field("folders", &R::folders),
  };
};

}  // namespace kelvo::kit
