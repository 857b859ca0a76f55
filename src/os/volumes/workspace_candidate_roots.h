// The volume roots searched for portable workspaces: the mount points of removable and
// network file systems.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "os/volumes/mount_table.h"
#include "os/volumes/volume_probe.h"

namespace kelvo {

// The mount points of the probe's mount table, in mount order, whose file system is a
// network one (is_network_fstype), lies under /media/ or /run/media/, or sits on a
// removable disk (VolumeProbe::is_removable_device). Pseudo file systems and optical
// media are always left out, and so is a mount hidden by a later mount on the same
// point; each mount point appears once. Fails with the code of reading or parsing the
// table.
Result<std::vector<std::filesystem::path>> workspace_candidate_roots(const VolumeProbe& probe);

// nfs, nfs4, cifs, smb3, smbfs, sshfs, fuse.sshfs, davfs, fuse.davfs2, 9p, afs, ceph,
// glusterfs, fuse.rclone.
bool is_network_fstype(std::string_view fstype);

// proc, sysfs, tmpfs, cgroup and cgroup2 (any "cgroup" type), overlay, autofs, ... :
// file systems that hold no user's folders.
bool is_pseudo_fstype(std::string_view fstype);

// An iso9660 or udf file system, or a source device named sr<N>.
bool is_optical_mount(const MountEntry& entry);

}  // namespace kelvo
