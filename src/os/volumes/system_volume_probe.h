// The volume probe of the running system: /proc/self/mountinfo and /sys.
#pragma once

#include <filesystem>

#include "os/volumes/volume_probe.h"

namespace kelvo {

class SystemVolumeProbe final : public VolumeProbe {
 public:
  // `mountinfo_file` and `sys_root` default to the system's; another sys root lets a
  // caller point the removable-disk lookup at a copy of the /sys layout.
  explicit SystemVolumeProbe(std::filesystem::path mountinfo_file = "/proc/self/mountinfo",
                             std::filesystem::path sys_root = "/sys");

  // Reads at most 16 MiB; more is "file_too_large".
  Result<std::string> mountinfo_text() const override;
  // The device's folder comes from <sys>/dev/block/<major>:<minor>, else from
  // <sys>/class/block/<name of the source device>; a partition's folder is resolved to
  // its disk's (the parent folder), whose "removable" file must read 1.
  bool is_removable_device(const MountEntry& entry) const override;
  // $HOME when set, else the password database's entry, else "/".
  std::filesystem::path home_folder() const override;
  Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) const override;

 private:
  std::filesystem::path mountinfo_file_;
  std::filesystem::path sys_root_;
};

}  // namespace kelvo
