#include "history_commands/checkpoint_sources.h"

#include "base/relative_path.h"
#include "base/text.h"
#include "os/credentials/credential_store.h"
#include "webdav/sync/remote_folder_access.h"
#include "webdav/webdav_transfers.h"

namespace kelvo::history_commands {

namespace {

// `folder` joined with `relative` when relative_path_is_safe accepts it; none otherwise.
std::optional<std::filesystem::path> checkpoint_join_relative(const std::filesystem::path& folder,
                                                              std::string_view relative) {
  if (relative.empty() || !relative_path_is_safe(relative)) return std::nullopt;
  return folder / std::filesystem::path(std::string(relative));
}

}  // namespace

const Drive* find_checkpoint_drive(const std::vector<Drive>& drives, std::string_view drive_id) {
  for (const Drive& d : drives) {
    if (d.id == drive_id) return &d;
  }
  return nullptr;
}

Result<CheckpointRoute> checkpoint_route(const AppState& state, const Drive& drive, std::string_view file_name) {
  CheckpointRoute route;
  if (!webdav::is_webdav_drive(drive)) {
    if (drive.local_mount_path && !drive.local_mount_path->empty()) {
      route.local_path = checkpoint_join_relative(*drive.local_mount_path, file_name);
    }
    return route;
  }
  route.webdav = true;
  if (!drive.server_url || drive.server_url->empty()) return failure("invalid_server_url");
  if (!drive.username || drive.username->empty()) return failure("auth_failed");
  if (!state.services->credentials) return failure("keychain_error");
  auto password = drive_password_get(*state.services->credentials, drive.id);
  if (!password.ok()) return failure("keychain_error");
  if (!password.value() || is_blank(**password)) return failure("missing_password");
  route.server_url = *drive.server_url;
  route.mount_point = drive.mount_point && !drive.mount_point->empty() ? *drive.mount_point : "/";
  route.username = *drive.username;
  route.password = std::move(**password);
  return route;
}

IoResult<std::string> checkpoint_read_webdav(const CheckpointRoute& route, std::string_view file_name) {
  return webdav::webdav_get_bytes_into(route.server_url, route.mount_point, file_name, route.username,
                                       route.password);
}

}  // namespace kelvo::history_commands
