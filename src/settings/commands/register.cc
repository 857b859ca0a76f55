// The settings and first-run commands of settings/settings_commands.h, by name.
#include "core/command_binding.h"
#include "settings/commands/register.h"
#include "settings/settings_commands.h"

namespace kelvo {

// The quoted name is the key stored in the table, apart from the C++ symbol passed as template
// argument: renaming a function leaves its command name as it was, and a caller has to use the
// string.
void register_settings_commands(CommandTable& table) {
  table.add("get_setup_status", bind_command<&get_setup_status>());
  // The braces hold the argument name, again a plain string that the compiler cannot check against
  // the handler's parameter.
  table.add("complete_setup", bind_command<&complete_setup>({"launchAtLogin"}));
  table.add("reset_setup_completed", bind_command<&reset_setup_completed>());
  table.add("skip_onboarding_tour", bind_command<&skip_onboarding_tour>());
  table.add("get_onboarding_tour_step", bind_command<&get_onboarding_tour_step>());
  table.add("set_onboarding_tour_step", bind_command<&set_onboarding_tour_step>({"step"}));
  table.add("get_settings_preferences", bind_command<&get_settings_preferences>());
  table.add("set_ui_locale", bind_command<&set_ui_locale>({"locale"}));
  table.add("set_launch_at_login", bind_command<&set_launch_at_login>({"enabled"}));
  table.add("set_max_versions_per_file", bind_command<&set_max_versions_per_file>({"value"}));
  table.add("set_local_retention_hours", bind_command<&set_local_retention_hours>({"hours"}));
  // This command and the two after it share the argument name "payload", so only the command name
  // tells the three groups of preferences apart.
  table.add("set_delta_preferences", bind_command<&set_delta_preferences>({"payload"}));
  table.add("set_adaptive_snapshot_preferences", bind_command<&set_adaptive_snapshot_preferences>({"payload"}));
  table.add("set_cloud_storage_preferences", bind_command<&set_cloud_storage_preferences>({"payload"}));
  table.add("set_ai_version_summary_enabled", bind_command<&set_ai_version_summary_enabled>({"enabled"}));
}

}  // namespace kelvo
