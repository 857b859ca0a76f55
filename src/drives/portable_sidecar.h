// The sidecar of a portable workspace: ".kelvo/workspace.json" inside a local drive's
// folder, naming the drive the folder belongs to.
//
// Everything below ".kelvo" is the program's own storage (the sidecar, a "History"
// folder, a copy of the stable file ids). A sidecar travels with its folder on
// removable and network volumes, so what it says is outside input: callers decide
// whether to believe its drive id (portable_workspaces.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/io_error.h"
#include "base/record_kit/fields.h"
#include "os/volumes/volume_probe.h"

namespace kelvo {

inline constexpr std::string_view kWorkspaceFolderName = ".kelvo";
inline constexpr std::string_view kSidecarFileName = "workspace.json";
inline constexpr std::string_view kWorkspaceFileIdsName = "cloud_history_file_ids.json";
// Larger sidecars are not ours and read as none.
inline constexpr uint64_t kSidecarMaxBytes = 65536;

struct PortableWorkspaceSidecar {
  std::string workspace_id;
  std::string drive_id;
  std::string name;
  std::optional<std::string> volume_mount;  // the mount point holding the folder
  std::optional<std::string> volume_uuid;   // never set here; kept when read
  uint64_t created_at_ms = 0;
  uint64_t updated_at_ms = 0;
};

// The sidecar of `folder`, or nothing when it is missing, unreadable, over
// kSidecarMaxBytes, not valid UTF-8, not of the record's form, or has a blank
// workspaceId or driveId. Values are kept exactly as stored.
std::optional<PortableWorkspaceSidecar> portable_sidecar_read(const std::filesystem::path& folder);

// Writes the sidecar of `folder` (pretty JSON; ".kelvo" created, ".kelvo/History"
// created best effort), atomically. A folder that does not exist is not made: its
// error is returned; a ".kelvo" that is a link is "permission_denied".
IoStatus portable_sidecar_write(const std::filesystem::path& folder, const PortableWorkspaceSidecar& sidecar);

// True when ".kelvo" inside `folder` is absent or a real folder. A link there (a
// volume can carry anything) is never written through.
bool workspace_folder_usable(const std::filesystem::path& folder);

// The mount point of the volume that holds `folder`, or nothing when it cannot be
// told (the folder cannot be resolved or the mount table read).
std::optional<std::string> portable_volume_info(const VolumeProbe& probe, const std::filesystem::path& folder);

// True when `folder` lies on another volume than the system volume (the one holding
// the home folder). A folder whose volume cannot be told counts as on the system volume.
bool lies_off_system_volume(const VolumeProbe& probe, const std::filesystem::path& folder);

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<PortableWorkspaceSidecar> {
  using R = PortableWorkspaceSidecar;
  static constexpr std::string_view name = "PortableWorkspaceSidecar";
  static constexpr auto fields = std::tuple{
      field("workspaceId", &R::workspace_id).required(),
      field("driveId", &R::drive_id).required(),
      field("name", &R::name),
      field("volumeMount", &R::volume_mount).when_present(),
      field("volumeUuid", &R::volume_uuid).when_present(),
      field("createdAtMs", &R::created_at_ms).required(),
      field("updatedAtMs", &R::updated_at_ms).required(),
  };
};

}  // namespace kelvo::kit
