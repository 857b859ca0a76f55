/*
 * Finds the drive a checkpoint reads from and works out how to reach its file: a joined local path
 * for a mounted drive, or the server address and login for a WebDAV drive. checkpoint_read_webdav
 * then fetches the bytes with those filled-in fields; it does not look at the route's webdav flag,
 * so the caller must.
 */
#include "history_commands/checkpoint_sources.h"

#include "base/text.h"
#include "history_commands/history_command_support.h"
#include "os/credentials/credential_store.h"
#include "webdav/sync/remote_folder_access.h"
#include "webdav/webdav_transfers.h"

namespace kelvo::history_commands {

// The pointer is into `drives` and lasts only while that vector is unchanged.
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
      if (!file_name.empty()) {
        // A missing mount path, an empty name or a refused join is no failure: the route is
        // returned without a local path.
        if (auto joined = join_relative_checked(*drive.local_mount_path, file_name); joined.ok()) {
          route.local_path = std::move(*joined);
        }
      }
    }
    return route;
  }
  route.webdav = true;
  if (!drive.server_url || drive.server_url->empty()) return failure("invalid_server_url");
  if (!drive.username || drive.username->empty()) return failure("auth_failed");
  if (!state.services->credentials) return failure("keychain_error");
  auto password = drive_password_get(*state.services->credentials, drive.id);
  if (!password.ok()) return failure("keychain_error");
  // A store that cannot be read and a password that is absent or blank give different codes.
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
