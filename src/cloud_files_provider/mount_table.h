// The sync root's mount as the mount table shows it (os/volumes/mount_point_watch.h
// waits for it to change), and ending it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::cloud_files_provider {

// The file system type the provider's mounts show: "fuse.kelvo".
inline constexpr std::string_view kMountType = "fuse.kelvo";

// The type of the mount whose mount point is `path` (the last one mounted there), none
// when nothing is mounted there.
std::optional<std::string> mount_type_at(const std::filesystem::path& path);

// Unmounts `path` (lazily: detached now, ended when no longer used): 0 or an errno
// (EBUSY while files are open there). Without the right to unmount, fusermount3 does it.
int unmount_at(const std::filesystem::path& path, bool lazy);

}  // namespace kelvo::cloud_files_provider
