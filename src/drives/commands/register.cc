// The drive commands: each name bound to its body, which receives the application
// state and checked arguments (DriveId, RelPath, ValidNewDrive).
#include "core/command_binding.h"
#include "drives/commands/register.h"
#include "drives/directory_commands.h"
#include "drives/drive_commands.h"
#include "drives/drive_mount_commands.h"
#include "drives/portable_workspaces.h"
#include "drives/sidebar_commands.h"

namespace kelvo {

// The names in braces are those of the caller's arguments, in the order of the body's parameters
// after the application state: list_directory_contents takes a DriveId and then a RelPath, so
// driveId comes before relativePath. Change the two orders together. Some commands call the drive
// id "id" and others "driveId"; callers depend on the exact spelling, so making them uniform would
// break those callers.
void register_drive_commands(CommandTable& table) {
  table.add("get_drives", bind_command<&get_drives>());
  table.add("add_drive", bind_command<&add_drive>({"newDrive"}));
  table.add("update_drive", bind_command<&update_drive>({"id", "patch"}));
  table.add("remove_drive", bind_command<&remove_drive>({"id"}));
  // One argument holding a whole record (SavePasswordArgs), so the drive id and password are
  // fields inside args, not arguments of their own.
  table.add("save_drive_password", bind_command<&save_drive_password>({"args"}));
  table.add("drive_has_password", bind_command<&drive_has_password>({"id"}));
  table.add("drive_clear_password", bind_command<&drive_clear_password>({"id"}));
  // Also a single record argument; its deltaOverride field is optional, while driveId is required.
  table.add("set_drive_delta_override", bind_command<&set_drive_delta_override>({"payload"}));
  table.add("get_drive_display_name", bind_command<&get_drive_display_name>({"driveId"}));
  table.add("list_directory_contents", bind_command<&list_directory_contents>({"driveId", "relativePath"}));
  table.add("search_drive_directory", bind_command<&search_drive_directory>({"driveId", "query"}));
  table.add("mount_drive", bind_command<&mount_drive>({"id"}));
  table.add("unmount_drive", bind_command<&unmount_drive>({"id"}));
  table.add("update_drive_status", bind_command<&update_drive_status>({"id", "status", "reason", "errorCode"}));
  table.add("sync_drive_finder_sidebar", bind_command<&sync_drive_finder_sidebar>({"id"}));
  table.add("add_drive_folder_to_finder_sidebar", bind_command<&add_drive_folder_to_finder_sidebar>({"driveId"}));
  table.add("remove_drive_folder_from_finder_sidebar",
            bind_command<&remove_drive_folder_from_finder_sidebar>({"driveId"}));
  table.add("list_portable_workspaces_needing_grant", bind_command<&list_portable_workspaces_needing_grant>());
  table.add("grant_portable_workspace_folder", bind_command<&grant_portable_workspace_folder>({"expectedDriveId"}));
}

}  // namespace kelvo
