/*
 * Filters the probe's mount table down to the mount points worth searching for workspaces.
 * workspace_candidate_roots reads and parses the table, drops entries covered by a later one and
 * passes the rest to is_candidate, which combines the type lists, the mount location and the
 * probe's removable check. Only failures to read or parse the table reach the caller.
 */
#include "os/volumes/workspace_candidate_roots.h"

#include <algorithm>
#include <array>
#include <string>

namespace kelvo {

namespace {

constexpr std::array<std::string_view, 14> kNetworkTypes = {
    "nfs", "nfs4",  "cifs", "smb3", "smbfs",     "sshfs",      "fuse.sshfs",
    "davfs", "fuse.davfs2", "9p", "afs", "ceph", "glusterfs", "fuse.rclone"};

// The stated size must match the list: a larger one would add empty names, and an empty type would
// then count as pseudo.
constexpr std::array<std::string_view, 23> kPseudoTypes = {
    "proc",      "sysfs",      "tmpfs",    "devtmpfs", "overlay",   "squashfs",
    "autofs",    "debugfs",    "securityfs", "pstore", "bpf",       "tracefs",
    "mqueue",    "hugetlbfs",  "configfs", "fusectl",  "binfmt_misc", "devpts",
    "ramfs",     "nsfs",       "efivarfs", "rpc_pipefs", "selinuxfs"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool under_media(std::string_view mount_point) {
  // The lengths 7 and 11 are those of the prefixes, so a name must follow: "/media/usb" passes,
  // "/media/" does not.
  return (mount_point.starts_with("/media/") && mount_point.size() > 7) ||
         (mount_point.starts_with("/run/media/") && mount_point.size() > 11);
}

bool is_candidate(const VolumeProbe& probe, const MountEntry& e) {
  // Exclusions come first, so a tmpfs below "/media/" or a disc in a removable drive stays out;
  // the probe, which has to look up the device, is asked last.
  if (is_pseudo_fstype(e.fstype) || is_optical_mount(e)) return false;
  if (is_network_fstype(e.fstype) || under_media(e.mount_point)) return true;
  return probe.is_removable_device(e);
}

}  // namespace

bool is_network_fstype(std::string_view fstype) { return contains(kNetworkTypes, fstype); }

bool is_pseudo_fstype(std::string_view fstype) {
  return contains(kPseudoTypes, fstype) || fstype.starts_with("cgroup");
}

bool is_optical_mount(const MountEntry& entry) {
  if (entry.fstype == "iso9660" || entry.fstype == "udf") return true;
  if (!entry.source.starts_with("/dev/sr")) return false;
  // Seven characters make up "/dev/sr", so "/dev/sr0" leaves "0"; a remainder that is empty or
  // holds a non-digit names some other device.
  const std::string_view number = std::string_view(entry.source).substr(7);
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<std::vector<std::filesystem::path>> workspace_candidate_roots(const VolumeProbe& probe) {
  Result<std::string> text = probe.mountinfo_text();
  if (!text.ok()) return std::move(text).take_failure();
  Result<MountTable> table = parse_mountinfo(*text);
  if (!table.ok()) return std::move(table).take_failure();
  const std::vector<MountEntry>& entries = table->entries();
  std::vector<std::filesystem::path> roots;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const MountEntry& e = entries[i];
    // A later entry of any type hides this one, even one that is itself no candidate: a tmpfs
    // mounted over "/media/usb" removes that root altogether.
    const bool hidden = std::any_of(entries.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                    entries.end(),
                                    [&](const MountEntry& later) {
                                      return later.mount_point == e.mount_point;
                                    });
    if (hidden || !is_candidate(probe, e)) continue;
    roots.emplace_back(e.mount_point);
  }
  return roots;
}

}  // namespace kelvo
