#include "app_updates/commands/register.h"

#include "app_updates/commands/update_commands.h"
#include "app_updates/diagnostics_bundle.h"
#include "app_updates/usage_report.h"
#include "core/command_binding.h"
#include "core/app_state.h"

namespace kelvo {

namespace {

// An asynchronous command over the state's services (default ones before setup).
CommandHandler services_command(CommandReply (*answer)(const Services&)) {
  return [answer](const CommandCall& call) {
    if (call.state) return answer(*call.state->services);
    Services detached;
    return answer(detached);
  };
}

}  // namespace

void register_app_update_commands(CommandTable& table) {
  using namespace app_updates;
  table.add("check_local_update_test", bind_command<&check_local_update_test_command>());
  table.add("local_update_test_mode_active", bind_command<&local_update_test_mode_active_command>());
  table.add("desktop_app_installed_version", bind_command<&desktop_app_installed_version>());
  table.add("check_desktop_app_update", services_command(&answer_update_check));
  table.add("install_desktop_app_update", services_command(&answer_update_install));
  table.add("export_diagnostics_bundle", bind_command<&export_diagnostics_bundle>({"payload"}));
  table.add("get_usage_report_preview", bind_command<&get_usage_report_preview>());
  table.add("set_usage_reports_enabled", bind_command<&set_usage_reports_enabled>({"enabled"}));
}

}  // namespace kelvo
