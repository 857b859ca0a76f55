/*
 * Fills the command table with the desktop shell's commands, pairing each name with a function
 * wrapped by bind_command. The function is a template argument, so a missing one fails to compile,
 * whereas a misspelled command or argument name is an ordinary string that compiles unnoticed.
 */
#include "desktop_shell/register.h"

#include "core/command_binding.h"
#include "desktop_shell/shell_integration_commands.h"
#include "desktop_shell/weekly_digest_commands.h"

namespace kelvo {

// The using directive stays inside the function, so the names of desktop_shell do not spill into
// the rest of kelvo.
void register_desktop_shell_commands(CommandTable& table) {
  using namespace desktop_shell;
  // The week report and its preferences.
  table.add("get_weekly_digest", bind_command<&get_weekly_digest>());
  table.add("get_weekly_digest_prefs", bind_command<&get_weekly_digest_prefs>());
  // The braces list the command's argument names; commands without arguments, like the getter
  // above, pass no list.
  table.add("set_weekly_digest_prefs", bind_command<&set_weekly_digest_prefs>({"prefs"}));
  table.add("mark_weekly_digest_ui_state",
            bind_command<&mark_weekly_digest_ui_state>({"notified", "autoShown", "dismissed"}));

  // The shell integration.
  table.add("reveal_in_finder", bind_command<&reveal_in_finder>({"path"}));
  table.add("open_in_default_app", bind_command<&open_in_default_app>({"path", "applicationBundlePath"}));
  table.add("default_app_for_history_file", bind_command<&default_app_for_history_file>({"fileName"}));
  table.add("list_macos_apps_to_open_file",
            bind_command<&list_macos_apps_to_open_file>({"fileName", "includeIcons"}));
  table.add("get_file_type_icon_png_base64",
            bind_command<&get_file_type_icon_png_base64>({"extension", "path"}));
  table.add("get_tray_icon_base64", bind_command<&get_tray_icon_base64>({"theme"}));
  table.add("relaunch_application", bind_command<&relaunch_application>());
}

}  // namespace kelvo
