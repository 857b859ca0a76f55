// The volume a folder lies on, and the system volume.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "os/volumes/mount_table.h"
#include "os/volumes/volume_probe.h"

namespace kelvo {

// The mount that holds `path`: the entry of the probe's mount table whose mount point is
// the longest whole-component prefix of the path's canonical form. Fails with the code
// of canonicalising the path or reading/parsing the table, or with "path_not_found"
// when no mount holds the path.
Result<MountEntry> volume_mount_of(const VolumeProbe& probe, const std::filesystem::path& path);

// The system volume: the mount that holds the home folder. Fails as volume_mount_of.
Result<MountEntry> system_volume_mount(const VolumeProbe& probe);

}  // namespace kelvo
