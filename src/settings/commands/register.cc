// The settings and first-run commands: thin adapters from the application state to
// the bodies of settings/settings_commands.h, with the platform's services.
#include "core/command_binding.h"
#include "settings/commands/register.h"
#include "settings/settings_commands.h"
#include "os/autostart/launch_at_login.h"
#include "os/credentials/credential_store.h"

namespace kelvo {

namespace {

// What the settings bodies ask of the system, over the state's services.
SettingsPlatform platform(AppState& s) {
  return SettingsPlatform{
      [credentials = s.services->credentials] { return cloud_history_token_exists(*credentials); },
      [](bool enabled) { return launch_at_login_apply(enabled); },
  };
}

// Named apart from the bodies they call, so each binding names one function.
namespace cmd {

SetupStatus get_setup_status(AppState& s) { return kelvo::get_setup_status(s.root); }

Status complete_setup(AppState& s, bool launch_at_login) {
  return kelvo::complete_setup(s.root, *s.io_lock, launch_at_login, platform(s));
}

Status reset_setup_completed(AppState& s) { return kelvo::reset_setup_completed(s.root, *s.io_lock); }

Status skip_onboarding_tour(AppState& s) { return kelvo::skip_onboarding_tour(s.root, *s.io_lock); }

std::string get_onboarding_tour_step(AppState& s) { return kelvo::get_onboarding_tour_step(s.root); }

Status set_onboarding_tour_step(AppState& s, std::string step) {
  return kelvo::set_onboarding_tour_step(s.root, *s.io_lock, step);
}

Result<SettingsPreferences> get_settings_preferences(AppState& s) {
  return kelvo::get_settings_preferences(s.root, platform(s));
}

Status set_ui_locale(std::shared_ptr<AppHandle> app, AppState& s, std::string locale) {
  return kelvo::set_ui_locale(s.root, *s.io_lock, locale, app);
}

Status set_launch_at_login(AppState& s, bool enabled) {
  return kelvo::set_launch_at_login(s.root, *s.io_lock, enabled, platform(s));
}

Status set_max_versions_per_file(AppState& s, uint32_t value) {
  return kelvo::set_max_versions_per_file(s.root, *s.io_lock, value);
}

Status set_local_retention_hours(AppState& s, uint32_t hours) {
  return kelvo::set_local_retention_hours(s.root, *s.io_lock, hours);
}

Status set_delta_preferences(AppState& s, DeltaPreferencesPayload payload) {
  return kelvo::set_delta_preferences(s.root, *s.io_lock, payload);
}

Status set_adaptive_snapshot_preferences(AppState& s, AdaptiveSnapshotPreferencesPayload payload) {
  return kelvo::set_adaptive_snapshot_preferences(s.root, *s.io_lock, payload);
}

Status set_cloud_storage_preferences(AppState& s, CloudStoragePreferencesPayload payload) {
  return kelvo::set_cloud_storage_preferences(s.root, *s.io_lock, payload);
}

Result<AiSummaryStatus> set_ai_version_summary_enabled(AppState& s, bool enabled) {
  return kelvo::set_ai_version_summary_enabled(s.root, *s.io_lock, enabled, platform(s));
}

}  // namespace cmd

}  // namespace

void register_settings_commands(CommandTable& table) {
  using enum CommandMode;
  table.add("get_setup_status", bind_command<&cmd::get_setup_status>());
  table.add("complete_setup", bind_command<&cmd::complete_setup>({"launchAtLogin"}));
  table.add("reset_setup_completed", bind_command<&cmd::reset_setup_completed>());
  table.add("skip_onboarding_tour", bind_command<&cmd::skip_onboarding_tour>());
  table.add("get_onboarding_tour_step", bind_command<&cmd::get_onboarding_tour_step>());
  table.add("set_onboarding_tour_step", bind_command<&cmd::set_onboarding_tour_step>({"step"}));
  table.add("get_settings_preferences", bind_command<&cmd::get_settings_preferences>());
  table.add("set_ui_locale", bind_command<&cmd::set_ui_locale>({"locale"}));
  table.add("set_launch_at_login", bind_command<&cmd::set_launch_at_login>({"enabled"}));
  table.add("set_max_versions_per_file", bind_command<&cmd::set_max_versions_per_file>({"value"}));
  table.add("set_local_retention_hours", bind_command<&cmd::set_local_retention_hours>({"hours"}));
  table.add("set_delta_preferences", bind_command<&cmd::set_delta_preferences>({"payload"}));
  table.add("set_adaptive_snapshot_preferences", bind_command<&cmd::set_adaptive_snapshot_preferences>({"payload"}));
  table.add("set_cloud_storage_preferences", bind_command<&cmd::set_cloud_storage_preferences>({"payload"}));
  table.add("set_ai_version_summary_enabled", bind_command<&cmd::set_ai_version_summary_enabled>({"enabled"}));
}

}  // namespace kelvo
