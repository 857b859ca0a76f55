// A volume probe for tests: a given mountinfo text, a table of disks with their
// removable flag and a home folder. Paths are canonical when made absolute and
// normalised; nothing on disk is looked at.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "os/volumes/volume_probe.h"

namespace kelvo {

class FakeVolumeProbe final : public VolumeProbe {
 public:
  // `removable_disks` maps a disk name ("sdb", "nvme0n1", "mmcblk0") to its flag.
  FakeVolumeProbe(std::string mountinfo, std::map<std::string, bool> removable_disks = {},
                  std::filesystem::path home = "/home/user");

  // From now on reading the mount table fails with `code`.
  void fail_mountinfo(std::string code) { mountinfo_error_ = std::move(code); }

  Result<std::string> mountinfo_text() const override;
  // Looks up the name of a "/dev/..." source, then the disk of a partition name
  // ("sdb1" -> "sdb", "nvme0n1p2" -> "nvme0n1", "mmcblk0p1" -> "mmcblk0").
  bool is_removable_device(const MountEntry& entry) const override;
  std::filesystem::path home_folder() const override { return home_; }
  // A relative path is "invalid_input" here: the fake has no working folder.
  Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) const override;

 private:
  std::string mountinfo_;
  std::map<std::string, bool> removable_disks_;
  std::filesystem::path home_;
  std::optional<std::string> mountinfo_error_;
};

}  // namespace kelvo
