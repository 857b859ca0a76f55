/*
 * Finds the mount entry that holds a path by canonicalising the path, then reading, parsing and
 * searching the probe's mount table, and stops at the first step that fails.
 */
#include "os/volumes/volume_mount.h"

namespace kelvo {

Result<MountEntry> volume_mount_of(const VolumeProbe& probe, const std::filesystem::path& path) {
  Result<std::filesystem::path> canonical = probe.canonical_path(path);
  if (!canonical.ok()) return std::move(canonical).take_failure();
  Result<std::string> text = probe.mountinfo_text();
  if (!text.ok()) return std::move(text).take_failure();
  Result<MountTable> table = parse_mountinfo(*text);
  if (!table.ok()) return std::move(table).take_failure();
  // mount_of compares text and follows no links, so it must get the canonical form.
  std::optional<MountEntry> entry = table->mount_of(canonical->string());
  if (!entry) return failure("path_not_found");
  return std::move(*entry);
}

Result<MountEntry> system_volume_mount(const VolumeProbe& probe) {
  return volume_mount_of(probe, probe.home_folder());
}

}  // namespace kelvo
