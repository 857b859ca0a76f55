// The drive registration and password commands: id checks, then the bodies of
// drives/drive_commands.h with the application state's data root and I/O lock.
#include "core/argument_checks.h"
#include "core/command_binding.h"
#include "drives/commands/command_records.h"
#include "drives/commands/register.h"
#include "drives/directory_commands.h"
#include "drives/drive_commands.h"
#include "drives/portable_workspaces.h"
#include "drives/sidebar_commands.h"

namespace kelvo {

namespace {

// Named apart from the bodies they call, so each binding names one function.
namespace cmd {

Result<std::vector<Drive>> get_drives(AppState& s) { return kelvo::get_drives(s.root, *s.io_lock); }

Result<Drive> add_drive(AppState& s, NewDrive new_drive) {
  return kelvo::add_drive(s.root, *s.io_lock, *s.services->credentials, new_drive);
}

Result<Drive> update_drive(AppState& s, std::string id, NewDrive patch) {
  auto drive_id = validate_id_arg(id);
  if (!drive_id.ok()) return std::move(drive_id).take_failure();
  return kelvo::update_drive(s.root, *s.io_lock, *s.services->credentials, *drive_id, patch);
}

Status remove_drive(AppState& s, std::string id) {
  auto drive_id = validate_id_arg(id);
  if (!drive_id.ok()) return std::move(drive_id).take_failure();
  return kelvo::remove_drive(s.root, *s.io_lock, *s.services->credentials, *drive_id);
}

Status save_drive_password(AppState& s, SavePasswordArgs args) {
  auto drive_id = validate_id_arg(args.drive_id);
  if (!drive_id.ok()) return std::move(drive_id).take_failure();
  return kelvo::save_drive_password(s.root, *s.io_lock, *s.services->credentials, *drive_id, args.password);
}

Result<bool> drive_has_password(AppState& s, std::string id) {
  auto drive_id = validate_id_arg(id);
  if (!drive_id.ok()) return std::move(drive_id).take_failure();
  return kelvo::drive_has_password(s.root, *s.io_lock, *s.services->credentials, *drive_id);
}

Status drive_clear_password(AppState& s, std::string id) {
  auto drive_id = validate_id_arg(id);
  if (!drive_id.ok()) return std::move(drive_id).take_failure();
  return kelvo::drive_clear_password(s.root, *s.io_lock, *s.services->credentials, *drive_id);
}

Result<Drive> set_drive_delta_override(AppState& s, SetDriveDeltaOverridePayload payload) {
  auto drive_id = validate_id_arg(payload.drive_id);
  if (!drive_id.ok()) return std::move(drive_id).take_failure();
  return kelvo::set_drive_delta_override(s.root, *s.io_lock, *drive_id, payload.delta_override);
}

Result<std::string> get_drive_display_name(AppState& s, std::string drive_id) {
  auto id = validate_id_arg(drive_id);
  if (!id.ok()) return std::move(id).take_failure();
  return kelvo::get_drive_display_name(s.root, *s.io_lock, *id);
}

Result<std::vector<DirectoryEntry>> list_directory_contents(AppState& s, std::string drive_id,
                                                            std::string relative_path) {
  auto id = validate_id_arg(drive_id);
  if (!id.ok()) return std::move(id).take_failure();
  auto path = validate_relative_path_arg(relative_path);
  if (!path.ok()) return std::move(path).take_failure();
  return kelvo::list_directory_contents(s.root, *s.io_lock, *id, *path);
}

Status sync_drive_finder_sidebar(AppState& s, std::string id) {
  auto drive_id = validate_id_arg(id);
  if (!drive_id.ok()) return std::move(drive_id).take_failure();
  return kelvo::sync_drive_finder_sidebar(s.root, *s.io_lock, *drive_id);
}

Status add_drive_folder_to_finder_sidebar(AppState& s, std::string drive_id) {
  auto id = validate_id_arg(drive_id);
  if (!id.ok()) return std::move(id).take_failure();
  return kelvo::add_drive_folder_to_finder_sidebar(s.root, *s.io_lock, *id);
}

Status remove_drive_folder_from_finder_sidebar(AppState& s, std::string drive_id) {
  auto id = validate_id_arg(drive_id);
  if (!id.ok()) return std::move(id).take_failure();
  return kelvo::remove_drive_folder_from_finder_sidebar(s.root, *s.io_lock, *id);
}

Result<std::vector<PortableWorkspaceNeedingGrant>> list_portable_workspaces_needing_grant(AppState& s) {
  return kelvo::list_portable_workspaces_needing_grant(s.root, *s.io_lock);
}

// Access to a folder needs no grant here; the argument is read and dropped.
Result<std::optional<Drive>> grant_portable_workspace_folder(AppState&, std::optional<std::string>) {
  return std::optional<Drive>{};
}

}  // namespace cmd

}  // namespace

void register_drive_commands(CommandTable& table) {
  table.add("get_drives", bind_command<&cmd::get_drives>());
  table.add("add_drive", bind_command<&cmd::add_drive>({"newDrive"}));
  table.add("update_drive", bind_command<&cmd::update_drive>({"id", "patch"}));
  table.add("remove_drive", bind_command<&cmd::remove_drive>({"id"}));
  table.add("save_drive_password", bind_command<&cmd::save_drive_password>({"args"}));
  table.add("drive_has_password", bind_command<&cmd::drive_has_password>({"id"}));
  table.add("drive_clear_password", bind_command<&cmd::drive_clear_password>({"id"}));
  table.add("set_drive_delta_override", bind_command<&cmd::set_drive_delta_override>({"payload"}));
  table.add("get_drive_display_name", bind_command<&cmd::get_drive_display_name>({"driveId"}));
  table.add("list_directory_contents", bind_command<&cmd::list_directory_contents>({"driveId", "relativePath"}));
  table.add("sync_drive_finder_sidebar", bind_command<&cmd::sync_drive_finder_sidebar>({"id"}));
  table.add("add_drive_folder_to_finder_sidebar", bind_command<&cmd::add_drive_folder_to_finder_sidebar>({"driveId"}));
  table.add("remove_drive_folder_from_finder_sidebar", bind_command<&cmd::remove_drive_folder_from_finder_sidebar>({"driveId"}));
  table.add("list_portable_workspaces_needing_grant", bind_command<&cmd::list_portable_workspaces_needing_grant>());
  table.add("grant_portable_workspace_folder", bind_command<&cmd::grant_portable_workspace_folder>({"expectedDriveId"}));
}

}  // namespace kelvo
