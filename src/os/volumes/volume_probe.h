// What the volume layer asks of the machine: its mount table, whether a mounted block
// device is removable, the home folder and the canonical form of a path. The system
// back end reads /proc and /sys (system_volume_probe.h); tests use FakeVolumeProbe.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "os/volumes/mount_table.h"

namespace kelvo {

class VolumeProbe {
 public:
  virtual ~VolumeProbe() = default;

  // The mountinfo text of this process, or the error code of reading it.
  virtual Result<std::string> mountinfo_text() const = 0;

  // True when `entry` is mounted from a block device whose disk is marked removable
  // (a partition counts as its disk). False for anything that is not a block device
  // or cannot be looked up.
  virtual bool is_removable_device(const MountEntry& entry) const = 0;

  // The user's home folder.
  virtual std::filesystem::path home_folder() const = 0;

  // The absolute, normalised form of `path` with symbolic links resolved as far as the
  // path exists; "invalid_input" for an empty path, else the error code of the lookup.
  virtual Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) const = 0;
};

}  // namespace kelvo
