/*
 * Builds the table of commands the program can run by passing one empty table through the
 * registration function of each subsystem. Each function adds its own commands by reference, and
 * the filled table is returned by value, so every call gives the caller a separate table.
 */
#include "app/command_registry.h"

#include "activity/commands/register.h"
#include "app_updates/commands/register.h"
#include "cloud/commands/register.h"
#include "cloud_files/commands/register.h"
#include "collab/commands/register.h"
#include "desktop_shell/register.h"
#include "drives/commands/register.h"
#include "history/commands/register.h"
#include "history_commands/register.h"
#include "plugin_installers/commands/register.h"
#include "semantic_merge/commands/register.h"
#include "host_bridge/commands/register.h"
#include "hub/commands/ai_commands.h"
#include "settings/commands/register.h"
#include "webdav/commands/register.h"

namespace kelvo {

CommandTable make_command_table() {
  CommandTable table;
  // A subsystem's commands are in the table only if its function is called here; a new group needs
  // its header included above and a call in this list.
  register_app_commands(table);
  register_activity_commands(table);
  register_settings_commands(table);
  register_project_commands(table);
  register_drive_commands(table);
  register_webdav_commands(table);
  register_cloud_files_commands(table);
  register_history_commands(table);
  register_history_version_commands(table);
  register_cloud_commands(table);
  register_collab_commands(table);
  hub::register_ai_commands(table);
  register_semantic_merge_commands(table);
  register_host_bridge_commands(table);
  register_plugin_installer_commands(table);
  register_desktop_shell_commands(table);
  register_app_update_commands(table);
  return table;
}

}  // namespace kelvo
