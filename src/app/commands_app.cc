// Commands of start-up and dispatch that need no body of another subsystem.
#include "core/command_binding.h"
#include "app/command_registry.h"
#include "app/standalone_commands.h"
#include "settings/app_preferences.h"

namespace kelvo {

namespace {

// Desktop facilities this platform lacks: fixed answers, no dialog.
std::optional<PickedFolder> pick_cloud_spillover_folder(std::shared_ptr<AppHandle>, AppState&) { return std::nullopt; }
std::optional<std::string> pick_adobe_autorecover_folder(std::shared_ptr<AppHandle>, AppState&) { return std::nullopt; }

// The interface cannot switch Live Guard or its protection of unsaved documents: the
// argument is read and nothing changes (the preferences keep their values).
Status set_live_guard_enabled(std::shared_ptr<AppHandle>, AppState&, bool) { return {}; }
Status set_live_guard_unsaved_protection_enabled(std::shared_ptr<AppHandle>, AppState&, bool) { return {}; }
// No recovery is ever pending on this platform: the slot and the history stay as they are.
Status live_guard_clear_recovery_pending(AppState&, std::optional<bool>) { return {}; }

}  // namespace

void register_app_commands(CommandTable& table) {
  register_standalone_commands(table);
  table.add("pick_cloud_spillover_folder", bind_command<&pick_cloud_spillover_folder>());
  table.add("pick_adobe_autorecover_folder", bind_command<&pick_adobe_autorecover_folder>());
  table.add("set_live_guard_enabled", bind_command<&set_live_guard_enabled>({"enabled"}));
  table.add("set_live_guard_unsaved_protection_enabled",
            bind_command<&set_live_guard_unsaved_protection_enabled>({"enabled"}));
  table.add("live_guard_clear_recovery_pending", bind_command<&live_guard_clear_recovery_pending>({"dropSlot"}));
}

}  // namespace kelvo
