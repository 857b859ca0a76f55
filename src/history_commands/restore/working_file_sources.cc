/*
 * Finds a drive's current file in two ways. working_file_route settles server, mount point and
 * sign-in for a WebDAV drive, which read_webdav_working_file then uses, or a joined path for a
 * local one. open_local_working_file instead opens a local file and keeps the descriptor, which
 * give_to hands to a capture request. In both, a local file that cannot be located is mostly a
 * success with less filled in, so callers must look at what the result holds.
 */
#include "history_commands/restore/working_file_sources.h"

#include <fcntl.h>

#include "base/text.h"
#include "drives/drive_file_beneath.h"
#include "history/documents/file_key.h"
#include "history_commands/history_command_support.h"
#include "webdav/sync/remote_folder_access.h"
#include "webdav/webdav_credentials.h"
#include "webdav/webdav_transfers.h"

namespace kelvo::history_commands {

// The pointer leads into the caller's vector and is good only while that vector is neither changed
// nor destroyed.
const Drive* find_drive_by_id(const std::vector<Drive>& drives, std::string_view drive_id) {
  for (const Drive& d : drives) {
    if (d.id == drive_id) return &d;
  }
  return nullptr;
}

Result<WorkingFileRoute> working_file_route(const AppState& state, const Drive& drive, std::string_view file_name) {
  WorkingFileRoute route;
  if (!webdav::is_webdav_drive(drive)) {
    // A local drive gives no failure: without a folder, with an empty name or with a refused join,
    // local_path stays unset and the route is still returned.
    if (drive.local_mount_path && !drive.local_mount_path->empty()) {
      if (!file_name.empty()) {
        if (auto joined = join_relative_checked(*drive.local_mount_path, history::file_key_disk_name(file_name)); joined.ok()) {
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

namespace {

// Kind and message must both match, because another invalid_input error is not a refusal and is
// handled like any other failure to open.
bool refused_beneath(const IoError& error) {
  return error.kind == IoErrorKind::invalid_input && error.message == kBeneathRefused;
}

}  // namespace

void LocalWorkingFile::give_to(capture::RecordVersionRequest& request) const {
  // The descriptor is asked first because a full success sets both members; testing place first
  // would hand over a path that the capture has to open again.
  if (file.valid()) {
    request.source_fd = file.get();
  } else if (place) {
    request.source_path = place->path();
  }
}

std::optional<std::filesystem::path> drive_mount_folder(const Drive& drive) {
  // A blank local path counts as absent and lets the system path have its turn.
  for (const std::optional<std::string>* path : {&drive.local_mount_path, &drive.system_mount_path}) {
    if (*path && !is_blank(**path)) return std::filesystem::path(std::string(trim_unicode_whitespace(**path)));
  }
  return std::nullopt;
}

Result<LocalWorkingFile> open_local_working_file(const AppState& state, const Drive& drive,
                                                 std::string_view relative) {
  LocalWorkingFile out;
  if (!drive.local_mount_path || is_blank(*drive.local_mount_path)) return out;
  const std::filesystem::path folder(std::string(trim_unicode_whitespace(*drive.local_mount_path)));
  auto place = open_drive_file(state.root, drive.id, folder, relative, false);
  if (!place.ok()) {
    if (refused_beneath(place.error())) return failure(std::string(kBeneathRefused));
    return out;
  }
  BeneathEntry& entry = place->entry;
  // O_NONBLOCK keeps the open from waiting when the name turns out to be a FIFO without a writer.
  auto file = open_beneath(entry.folder.get(), entry.name, O_RDONLY | O_NONBLOCK);
  if (!file.ok()) {
    if (refused_beneath(file.error())) return failure(std::string(kBeneathRefused));
    // A file that is gone leaves both members empty, while another error, such as denied
    // permission, keeps the folder so that give_to can still supply a path.
    if (file.error().kind == IoErrorKind::not_found) return out;
    out.place = std::move(entry);
    return out;
  }
  out.place = std::move(entry);
  out.file = std::move(file).value();
  return out;
}

}  // namespace kelvo::history_commands
