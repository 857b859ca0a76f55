// The commands the WebDAV client answers: the connection test, and (until the drives
// own them) searching, mounting and status reports of drives.
#include "webdav/commands/register.h"

#include "core/argument_checks.h"
#include "core/command_binding.h"
#include "drives/directory_commands.h"
#include "drives/drive_registry.h"
#include "webdav/connection_test.h"
#include "webdav/drive_mount_commands.h"
#include "webdav/webdav_directory_search.h"

namespace kelvo {

namespace {

namespace cmd {

Result<std::vector<DirectoryEntry>> search_drive_directory(AppState& s, std::string drive_id,
                                                           std::string query) {
  auto id = validate_id_arg(drive_id);
  if (!id.ok()) return std::move(id).take_failure();
  auto credentials = s.services->credentials;
  auto search = [credentials](const std::filesystem::path& root, const Drive& drive,
                              const std::vector<std::string>& words) {
    return webdav::webdav_search_drive(*credentials, root, drive, words);
  };
  return kelvo::search_drive_directory(s.root, *s.io_lock, *id, query, search);
}

// Asynchronous: the probe waits on the network without holding the I/O lock.
Result<webdav::ConnectionTestResult> test_connection(AppState& s, std::string id) {
  auto drive_id = validate_id_arg(id);
  if (!drive_id.ok()) return std::move(drive_id).take_failure();
  return webdav::test_connection(s.root, *s.io_lock, s.services->credentials, *drive_id);
}

Result<Drive> mount_drive(AppState& s, std::string id) {
  auto drive_id = validate_id_arg(id);
  if (!drive_id.ok()) return std::move(drive_id).take_failure();
  return webdav::mount_drive(s.root, *s.io_lock, *drive_id);
}

Result<webdav::UnmountedDrive> unmount_drive(AppState& s, std::string id) {
  auto drive_id = validate_id_arg(id);
  if (!drive_id.ok()) return std::move(drive_id).take_failure();
  return webdav::unmount_drive(s.root, *s.io_lock, *drive_id);
}

Result<Drive> update_drive_status(AppState& s, std::string id, std::string status,
                                  std::optional<std::string> reason, std::optional<std::string> error_code) {
  constexpr size_t kTextLimit = 8192;
  auto drive_id = validate_id_arg(id);
  if (!drive_id.ok()) return std::move(drive_id).take_failure();
  auto canonical = normalize_status_arg(status);
  if (!canonical.ok()) return std::move(canonical).take_failure();
  auto why = optional_trimmed_arg(reason, kTextLimit);
  if (!why.ok()) return std::move(why).take_failure();
  auto code = optional_trimmed_arg(error_code, kTextLimit);
  if (!code.ok()) return std::move(code).take_failure();
  return webdav::update_drive_status(s.root, *s.io_lock, *drive_id, *canonical, *why, *code);
}

}  // namespace cmd

}  // namespace

void register_webdav_commands(CommandTable& table) {
  table.add("search_drive_directory", bind_command<&cmd::search_drive_directory>({"driveId", "query"}));
  table.add("test_connection", bind_command<&cmd::test_connection>({"id"}));
  table.add("mount_drive", bind_command<&cmd::mount_drive>({"id"}));
  table.add("unmount_drive", bind_command<&cmd::unmount_drive>({"id"}));
  table.add("update_drive_status", bind_command<&cmd::update_drive_status>({"id", "status", "reason", "errorCode"}));
}

}  // namespace kelvo
