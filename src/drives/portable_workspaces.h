// Portable workspaces: adopting a folder's sidecar when a local drive is added on it,
// finding drive folders that moved to another volume, re-attaching them at start,
// listing workspaces whose drive is missing, and resolving a drive's file on disk.
//
// The volumes searched are the mount points of removable and network file systems
// (workspace_candidate_roots); on each, the root itself and its direct subfolders (at
// most 64, in listing order) are looked at, never deeper.
//
// A sidecar is outside input. Its drive id is believed only when it is of the form
// the program gives local drives and either no drive has that id, or the drive with
// that id is a local drive whose own folder is this folder, or whose folder is gone
// while the sidecar carries the workspace id recorded for it
// (portable_workspace_bindings.h). Otherwise the folder gets a new drive and sidecar,
// and start-up never re-points a drive at it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drives/drive_records.h"
#include "drives/drive_registry.h"
#include "base/io_error.h"
#include "core/app_state.h"
#include "core/services.h"
#include "base/record_kit/fields.h"
#include "base/result.h"
#include "os/volumes/volume_probe.h"

namespace kelvo {

struct PortableWorkspaceNeedingGrant {
  std::string drive_id;
  std::string name;
  std::string local_mount_path;
  std::string reason = "missing_drive";
};

// The volume roots searched, in mount order; empty when the mount table cannot be read.
std::vector<std::filesystem::path> portable_volume_roots(const VolumeProbe& probe);

// The first folder (a root, or a direct subfolder of one) whose sidecar names
// `drive_id` exactly, or nothing.
std::optional<std::filesystem::path> portable_workspace_find(const VolumeProbe& probe, std::string_view drive_id);

// `portable_workspace_find` as text.
std::optional<std::string> portable_workspace_root_for(const VolumeProbe& probe, std::string_view drive_id);

// The absolute path of the existing regular file `relative` inside drive `drive_id`'s
// folder (its localMountPath, else the workspace a scan finds), or nothing. A relative
// path that is empty, absolute, rooted, has a drive prefix or a ".." component gives
// nothing, and so does a path whose resolved form leaves the folder.
std::optional<std::filesystem::path> resolve_drive_file_path(const std::filesystem::path& data_root,
                                                             const VolumeProbe& probe,
                                                             std::string_view drive_id,
                                                             std::string_view relative);

// Registers the local drive `new_drive` on its folder: under the
// sidecar's drive id when that id may be believed (see above), updating the drive
// that has it, else under a new id with a new sidecar. A believed sidecar whose drive
// is not registered (the folder was removed and is added again) gives the drive the
// sidecar's non-blank name, so a rename survives removing and re-adding the folder. Rewrites the sidecar (name,
// volume mount, update time), records its workspace id, and imports the folder's
// stable file-id copy. "invalid_local_path" when localMountPath is blank or not one a
// drive may keep (local_folder_path_is_acceptable: relative, or the root); registry
// failures pass through. The caller holds the I/O lock. The volumes and the history
// link (portable_history_link.h) are those of `services`.
IoResult<Drive> portable_workspace_adopt(const std::filesystem::path& data_root, const Services& services,
                                         const ValidNewDrive& new_drive);

// After a successful add of a local drive: exports the stable file ids into the
// folder and, when the folder lies off the system volume and no relocated history is
// in force, takes the folder's ".kelvo/History" into use as the history folder.
// Failures are ignored.
void portable_workspace_after_add(const std::filesystem::path& data_root, const Services& services,
                                  const Drive& drive);

// After a local drive was changed: when its folder carries a sidecar naming this
// drive, the sidecar's name follows the drive's (trimmed) name. Failures are ignored;
// a folder without our sidecar is left alone.
void portable_workspace_after_update(const Drive& drive);

// At start: for each local drive whose folder is present and carries its sidecar
// (a stored relative folder or the root counts as no folder),
// refreshes the stable file-id copies; for each whose folder is gone, looks for its
// workspace on the volumes and re-points localMountPath there when the sidecar
// carries the drive's recorded workspace id. The number of re-attached drives, or the
// error of loading drives.json. Runs before commands are served; the caller holds the
// I/O lock, since other processes on the data root may be running commands.
IoResult<size_t> portable_workspaces_reconcile(const std::filesystem::path& data_root, const Services& services);

// Workspaces on the volumes whose drive id (of the generated form) is not registered,
// first occurrence of each id only, in scan order.
std::vector<PortableWorkspaceNeedingGrant> portable_workspaces_needing_grant(
    const std::filesystem::path& data_root, const VolumeProbe& probe);

// The command body: the list above for the state's volumes, under the I/O lock
// ("io_error" when it is broken).
Result<std::vector<PortableWorkspaceNeedingGrant>> list_portable_workspaces_needing_grant(AppState& state);

// Access to a folder needs no grant here; the argument is read and dropped.
Result<std::optional<Drive>> grant_portable_workspace_folder(AppState& state,
                                                             std::optional<std::string> expected_drive_id);

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<PortableWorkspaceNeedingGrant> {
  using R = PortableWorkspaceNeedingGrant;
  static constexpr std::string_view name = "PortableWorkspaceNeedingGrant";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id).required(),
      field("name", &R::name).required(),
      field("localMountPath", &R::local_mount_path).required(),
      field("reason", &R::reason).required(),
  };
};

}  // namespace kelvo::kit
