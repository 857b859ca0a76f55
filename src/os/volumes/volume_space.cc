/*
 * Chooses the path or its parent as the place to ask and turns the block counts statvfs reports
 * there into bytes.
 */
#include "os/volumes/volume_space.h"

#include <sys/statvfs.h>

namespace kelvo {

std::optional<VolumeSpace> measure_volume_space(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path probe;
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec) {
    probe = path;
  } else if (path.has_parent_path() && std::filesystem::exists(path.parent_path(), ec) && !ec) {
    probe = path.parent_path();
  } else {
    return std::nullopt;
  }
  struct statvfs info {};
  if (::statvfs(probe.c_str(), &info) != 0) return std::nullopt;
  // Block counts are in units of f_frsize, with f_bsize standing in when that is 0; 1000 blocks of
  // 4096 bytes give 4096000.
  const uint64_t unit = info.f_frsize ? info.f_frsize : info.f_bsize;
  VolumeSpace space{static_cast<uint64_t>(info.f_bavail) * unit, static_cast<uint64_t>(info.f_blocks) * unit};
  if (space.total == 0) return std::nullopt;
  return space;
}

}  // namespace kelvo
