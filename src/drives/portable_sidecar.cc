/*
 * Reads and writes the workspace record inside a drive's folder and compares the folder's volume
 * with the system one. Reading answers a failure with nothing, while writing returns the error. A
 * write first checks the drive's folder and the dot folder, and only then creates directories and
 * replaces the record.
 */
#include "drives/portable_sidecar.h"

#include <cerrno>
#include <system_error>

#include "core/data_files.h"
#include "base/create_dirs.h"
#include "base/record_kit/record_io.h"
#include "base/text.h"
#include "base/utf8.h"
#include "os/volumes/volume_mount.h"

namespace kelvo {

namespace {

std::filesystem::path workspace_folder(const std::filesystem::path& folder) {
  return folder / std::string(kWorkspaceFolderName);
}

}  // namespace

std::optional<PortableWorkspaceSidecar> portable_sidecar_read(const std::filesystem::path& folder) {
  auto bytes = read_file_capped(workspace_folder(folder), kSidecarFileName, kSidecarMaxBytes);
  if (!bytes.ok() || !is_valid_utf8(*bytes)) return std::nullopt;
  auto sidecar = kit::read_json_text<PortableWorkspaceSidecar>(*bytes);
  if (!sidecar.ok()) return std::nullopt;
  if (is_blank(sidecar->workspace_id) || is_blank(sidecar->drive_id)) return std::nullopt;
  return std::move(sidecar).value();
}

IoStatus portable_sidecar_write(const std::filesystem::path& folder, const PortableWorkspaceSidecar& sidecar) {
  // The drive's folder itself is the user's: it is never made here.
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    // ec is set when the folder is missing or cannot be examined; without it the path exists but
    // is no directory, hence ENOTDIR.
    return failure(ec ? IoError::from_errno(ec.value()) : IoError::from_errno(ENOTDIR));
  }
  // Must come before create_dir_all, which could otherwise work through a link into a folder
  // elsewhere.
  if (!workspace_folder_usable(folder)) return failure(IoError::from_errno(EACCES));
  std::filesystem::path dot_folder = workspace_folder(folder);
  if (auto made = create_dir_all(dot_folder, kSharedFolderMode); !made.ok()) return made;
  (void)create_dir_all(dot_folder / "History");  // best effort
  return write_file_atomic(dot_folder, kSidecarFileName, kit::to_json_pretty(sidecar));
}

bool workspace_folder_usable(const std::filesystem::path& folder) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link to a folder shows as a link and is
  // refused.
  auto status = std::filesystem::symlink_status(workspace_folder(folder), ec);
  // A missing entry sets ec too; its type not_found separates it from a failed lookup, which
  // counts as unusable.
  if (ec) return status.type() == std::filesystem::file_type::not_found;
  return status.type() == std::filesystem::file_type::directory;
}

std::optional<std::string> portable_volume_info(const VolumeProbe& probe, const std::filesystem::path& folder) {
  auto mount = volume_mount_of(probe, folder);
  if (!mount.ok()) return std::nullopt;
  return mount->mount_point;
}

bool lies_off_system_volume(const VolumeProbe& probe, const std::filesystem::path& folder) {
  auto mount = volume_mount_of(probe, folder);
  auto system = system_volume_mount(probe);
  if (!mount.ok() || !system.ok()) return false;
  return mount->mount_point != system->mount_point;
}

}  // namespace kelvo
