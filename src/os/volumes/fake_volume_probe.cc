/*
 * Answers mount and device questions from data handed over at construction, so a test controls
 * each result. A device is looked up by the last component of its source path, first as it stands
 * and then reduced to a disk name.
 */
#include "os/volumes/fake_volume_probe.h"

#include <cctype>

namespace kelvo {

namespace fs = std::filesystem;

namespace {

// Cuts the trailing digits: "sdb1" becomes "sdb". A "p" left at the end goes only when a digit
// precedes it, so "nvme0n1p2" gives "nvme0n1" while "sdp1" gives "sdp". Names without trailing
// digits, or made only of digits, come back unchanged.
std::string disk_of_partition(std::string name) {
  const std::size_t before_digits = name.find_last_not_of("0123456789");
  if (before_digits == std::string::npos || before_digits + 1 == name.size()) return name;
  name.resize(before_digits + 1);
  // "nvme0n1p2" and "mmcblk0p1" put a "p" between the disk's number and the partition's.
  if (name.size() >= 2 && name.back() == 'p' &&
      std::isdigit(static_cast<unsigned char>(name[name.size() - 2]))) {
    name.pop_back();
  }
  return name;
}

}  // namespace

FakeVolumeProbe::FakeVolumeProbe(std::string mountinfo, std::map<std::string, bool> removable_disks,
                                 fs::path home)
    : mountinfo_(std::move(mountinfo)),
      removable_disks_(std::move(removable_disks)),
      home_(std::move(home)) {}

Result<std::string> FakeVolumeProbe::mountinfo_text() const {
  if (mountinfo_error_) return failure(*mountinfo_error_);
  return mountinfo_;
}

bool FakeVolumeProbe::is_removable_device(const MountEntry& entry) const {
  if (!entry.source.starts_with("/dev/")) return false;
  const std::string name = fs::path(entry.source).filename().string();
  // The full name must be tried first: reducing the whole disk "nvme0n1" would give "nvme0n" and
  // miss its entry.
  if (auto it = removable_disks_.find(name); it != removable_disks_.end()) return it->second;
  if (auto it = removable_disks_.find(disk_of_partition(name)); it != removable_disks_.end()) {
    return it->second;
  }
  return false;
}

Result<fs::path> FakeVolumeProbe::canonical_path(const fs::path& path) const {
  if (path.empty() || !path.is_absolute()) return failure("invalid_input");
  // Normalising keeps a trailing slash, so "/media/usb/" still needs trimming; the root "/" stays.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

}  // namespace kelvo
