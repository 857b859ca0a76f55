// Which workspace each local drive was bound to: Metadata/portable_workspaces.json.
//
// When the program writes or adopts a sidecar it records the sidecar's workspace id
// for the drive. A sidecar found later is believed for a drive whose folder has gone
// only when it carries that same workspace id, so a folder with a made-up sidecar
// cannot take over a registered drive. Callers hold the I/O lock (or run before any
// command is served).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.h"
#include "base/record_kit/fields.h"

namespace kelvo {

inline constexpr std::string_view kPortableWorkspacesRel = "Metadata/portable_workspaces.json";
inline constexpr size_t kMaxWorkspaceBindings = 1024;

struct PortableWorkspaceBinding {
  std::string drive_id;
  std::string workspace_id;
};

struct PortableWorkspaceBindings {
  uint32_t v = 1;
  std::vector<PortableWorkspaceBinding> bindings;
};

// The workspace id recorded for `drive_id`, or nothing (also when the file is
// missing or unreadable).
std::optional<std::string> recorded_workspace_id(const std::filesystem::path& data_root,
                                                 std::string_view drive_id);

// Records `workspace_id` for `drive_id`, replacing an earlier one. The oldest
// bindings are dropped beyond kMaxWorkspaceBindings. An unreadable file is moved
// aside and started afresh.
IoStatus record_workspace_binding(const std::filesystem::path& data_root, std::string_view drive_id,
                                  std::string_view workspace_id);

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<PortableWorkspaceBinding> {
  using R = PortableWorkspaceBinding;
  static constexpr std::string_view name = "PortableWorkspaceBinding";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id).required(),
      field("workspaceId", &R::workspace_id).required(),
  };
};

template <>
struct RecordSpec<PortableWorkspaceBindings> {
  using R = PortableWorkspaceBindings;
  static constexpr std::string_view name = "PortableWorkspaceBindings";
  static constexpr auto fields = std::tuple{
      field("v", &R::v),
      field("bindings", &R::bindings),
  };
};

}  // namespace kelvo::kit
