#include "history_commands/restore/working_file_sources.h"

#include <sys/stat.h>

#include "base/relative_path.h"
#include "base/text.h"
#include "history/documents/file_key.h"
#include "history_commands/history_command_support.h"
#include "webdav/sync/remote_folder_access.h"
#include "webdav/webdav_credentials.h"
#include "webdav/webdav_transfers.h"

namespace kelvo::history_commands {

const Drive* find_drive_by_id(const std::vector<Drive>& drives, std::string_view drive_id) {
  for (const Drive& d : drives) {
    if (d.id == drive_id) return &d;
  }
  return nullptr;
}

Result<WorkingFileRoute> working_file_route(const AppState& state, const Drive& drive, std::string_view file_name) {
  WorkingFileRoute route;
  if (!webdav::is_webdav_drive(drive)) {
    if (drive.local_mount_path && !is_blank(*drive.local_mount_path) && !file_name.empty()) {
      const std::string disk_name = history::file_key_disk_name(file_name);
      if (!relative_path_is_safe(disk_name)) return route;
      const std::filesystem::path folder(std::string(trim_unicode_whitespace(*drive.local_mount_path)));
      auto opened = open_drive_file(state.root, drive.id, folder, disk_name, false);
      if (!opened.ok()) {
        route.local_refused = opened.error().message == kBeneathRefused;
        return route;
      }
      auto st = stat_in_folder(opened->entry.folder.get(), opened->entry.name);
      if (st.ok() && S_ISLNK(st->st_mode)) {
        route.local_refused = true;
        return route;
      }
      route.local_path = opened->entry.path();
      route.local_file = std::move(opened).value();
    }
    return route;
  }
  route.webdav = true;
  if (!drive.server_url || drive.server_url->empty()) return failure("invalid_server_url");
  if (!drive.username || drive.username->empty()) return failure("auth_failed");
  if (!state.services->credentials) return failure("keychain_error");
  auto credentials = webdav::webdav_drive_credentials(*state.services->credentials, drive);
  if (!credentials.ok()) return std::move(credentials).take_failure();
  route.server_url = *drive.server_url;
  route.mount_point = drive.mount_point && !drive.mount_point->empty() ? *drive.mount_point : "/";
  route.username = std::move(credentials->username);
  route.password = std::move(credentials->password);
  return route;
}

IoResult<std::string> read_webdav_working_file(const WorkingFileRoute& route, std::string_view file_name) {
  return webdav::webdav_get_bytes_into(route.server_url, route.mount_point, file_name, route.username,
                                       route.password);
}

}  // namespace kelvo::history_commands
