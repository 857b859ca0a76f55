// Commands of start-up and dispatch that need no body of another subsystem.
#include "core/command_binding.h"
#include "app/command_registry.h"
#include "settings/app_preferences.h"
#include "base/utf8.h"
#include "base/record_kit/fields.h"

namespace kelvo {

namespace {

// A chosen folder, as a folder chooser would answer it; this platform's choosers
// answer none.
struct PickedFolder {
  std::string path;
  std::optional<std::string> bookmark;
};

}  // namespace

namespace kit {
template <>
struct RecordSpec<PickedFolder> {
  using R = PickedFolder;
  static constexpr std::string_view name = "PickedFolder";
  static constexpr auto fields = std::tuple{field("path", &R::path), field("bookmark", &R::bookmark)};
};
}  // namespace kit

namespace {

std::string greet(std::string name) {
  return "안녕하세요, " + truncate_utf8_to(name, 256) + "! KELVO에서 인사드려요.";
}

bool is_macos() { return false; }

// Desktop facilities this platform lacks: fixed answers, no dialog.
std::vector<nlohmann::json> list_file_provider_domains() { return {}; }
std::optional<std::string> pick_macos_application_bundle(std::shared_ptr<AppHandle>) { return std::nullopt; }
std::optional<std::vector<std::string>> pick_local_folder(std::shared_ptr<AppHandle>) { return std::nullopt; }
std::optional<PickedFolder> pick_history_folder(std::shared_ptr<AppHandle>) { return std::nullopt; }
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
  table.add("greet", bind_command<&greet>({"name"}));
  table.add("is_macos", bind_command<&is_macos>());
  table.add("list_file_provider_domains", bind_command<&list_file_provider_domains>());
  table.add("pick_macos_application_bundle", bind_command<&pick_macos_application_bundle>());
  table.add("pick_local_folder", bind_command<&pick_local_folder>());
  table.add("pick_history_folder", bind_command<&pick_history_folder>());
  table.add("pick_cloud_spillover_folder", bind_command<&pick_cloud_spillover_folder>());
  table.add("pick_adobe_autorecover_folder", bind_command<&pick_adobe_autorecover_folder>());
  table.add("set_live_guard_enabled", bind_command<&set_live_guard_enabled>({"enabled"}));
  table.add("set_live_guard_unsaved_protection_enabled",
            bind_command<&set_live_guard_unsaved_protection_enabled>({"enabled"}));
  table.add("live_guard_clear_recovery_pending", bind_command<&live_guard_clear_recovery_pending>({"dropSlot"}));
}

}  // namespace kelvo
