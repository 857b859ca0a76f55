// The cloud history's and the account's commands, by name.
#include "cloud/commands/register.h"

#include "cloud/account_auth_window.h"
#include "cloud/account_deep_links.h"
#include "cloud/commands/account_commands.h"
#include "cloud/commands/account_panel.h"
#include "cloud/commands/file_versions_command.h"
#include "core/command_binding.h"
#include "core/service_command.h"

namespace kelvo {

// Each entry ties a command name to a handler and the names of its arguments. The names stand in
// the order of the handler's parameters after the state, so reordering either side alone would
// hand values to the wrong parameters. Callers use these strings, and renaming one breaks them.
void register_cloud_commands(CommandTable& table) {
  table.add("set_cloud_history_settings", bind_command<&cloud::set_cloud_history_settings>({"payload"}));
  table.add("apply_cloud_history_session_from_account",
            bind_command<&cloud::apply_cloud_history_session_from_account>({"accessToken", "baseUrlOverride"}));
  table.add("register_kelvo_device_session", bind_command<&cloud::register_kelvo_device_session>({"requestedRole"}));
  table.add("redeem_cloud_history_connect_code", bind_command<&cloud::redeem_cloud_history_connect_code>({"code"}));
  table.add("test_cloud_history_connection", bind_command<&cloud::test_cloud_history_connection>());
  table.add("logout_kelvo_account", bind_command<&cloud::logout_kelvo_account>());
  table.add("apply_account_deep_link_url", bind_command<&cloud::apply_account_deep_link_url>({"url"}));
  table.add("answer_account_deep_link_offer",
            bind_command<&cloud::answer_account_deep_link_offer>({"offerId", "accept"}));
  table.add("open_account_hub_auth_window",
            bind_command<&cloud::open_account_hub_auth_window>({"url", "callbackScheme"}));
  // Bound without argument names because the handler takes nothing but the state.
  table.add("get_kelvo_account_panel_state", bind_command<&cloud::get_kelvo_account_panel_state>());
  // This one goes through the service binding, since its handler blocks on a network request. The
  // text caps cover the drive and file name; the cursor's length is checked in the handler itself.
  table.add("cloud_history_fetch_file_versions_page",
            bind_service_command<&cloud::fetch_file_versions_page>(
                {"stableFileId", "driveId", "fileName", "limit", "cursor"},
                {.text_caps = {{"driveId", 8192}, {"fileName", 262144}}}));
}

}  // namespace kelvo
