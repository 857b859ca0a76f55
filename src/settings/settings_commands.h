// The settings and first-run commands: they read and change the application
// preferences (app_preferences.h) of the state's data root and reply with the records
// of settings_records.h. Each is bound by name as it is (settings/commands/register.cc).
//
// Every setter follows one cycle: checks that need no file, then under the
// application I/O lock a load-change-save of the preferences (a broken lock is
// "io_error" and touches nothing; a failed save is its io_error_code and the file
// keeps its previous content). The readers take no lock: the atomic writer replaces
// the file whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "core/app_state.h"
#include "settings/app_preferences.h"
#include "base/result.h"
#include "settings/settings_records.h"

namespace kelvo {

// --- what the commands need of the desktop platform ---------------------------------------

// The platform services some commands call, over the state's services (the credential
// store) and the autostart entry; settings_platform builds them.
struct SettingsPlatform {
  // Whether a cloud-history token is stored; "keychain_error" when the store fails.
  std::function<Result<bool>()> cloud_history_token_exists;
  // Whether a bearer for the hub's desktop calls is held: the desktop session token or
  // the cloud-history token, not blank once trimmed. A store that cannot be read holds
  // none.
  std::function<bool()> hub_bearer_held;
  // Creates (true) or removes (false) the start-up entry; the failure's text otherwise.
  std::function<Status(bool)> launch_at_login_apply;
};

SettingsPlatform settings_platform(const Services& services);

inline constexpr uint32_t kAiVersionSummaryMonthlyLimit = 50;

// --- settings ------------------------------------------------------------------------------

// Stores normalize_ui_locale of `locale` ("en" or "ko"), then, after a successful
// save and outside the lock, runs the services' ui_locale_changed with `app` (the
// desktop rebuilds its menu bar and refreshes the tray menu there).
Status set_ui_locale(AppState& state, std::shared_ptr<AppHandle> app, std::string locale);

// Stores the flag and creates or removes the start-up entry, all under the lock.
// When the entry cannot be made or removed, the earlier flag is saved back (a failure
// of that save is ignored) and the registration's text is the error.
Status set_launch_at_login(AppState& state, bool enabled);

// Stores 0 for 0, any other value clamped to 10..100000.
Status set_max_versions_per_file(AppState& state, uint32_t value);

// Stores 1 for 0, any other value capped at 720.
Status set_local_retention_hours(AppState& state, uint32_t hours);

// Replaces the delta policy: "invalid_input" (before the lock) for more than 4096
// allow-list entries or an entry over 256 bytes; the list normalised
// (normalize_extension_allowlist), minFileBytes clamped to 1 MiB..1 GiB, a given
// fullSnapshotEveryNVersions capped at 64, a given chunkingMode parsed
// (parse_chunking_mode); absent optional fields keep the stored values.
Status set_delta_preferences(AppState& state, DeltaPreferencesPayload payload);

// Replaces the adaptive snapshot policy whole: "invalid_input" (before the lock) for
// a preset over 256 bytes; the trimmed, lower-cased preset kept when it is
// "aggressive_skip" or "conservative", else "balanced"; each number capped at its
// maximum.
Status set_adaptive_snapshot_preferences(AppState& state, AdaptiveSnapshotPreferencesPayload payload);

// Changes the given cloud storage fields: the local path trimmed and cut to 262144
// bytes, the bookmark trimmed (blank clears it). No field given still rewrites the file.
// A local path holding NUL or another control character is "invalid_path" (before
// the lock, nothing written).
Status set_cloud_storage_preferences(AppState& state, CloudStoragePreferencesPayload payload);

// The settings as the interface shows them, read without the lock; writes nothing.
// Fails only when the credential store cannot say whether a token is stored.
Result<SettingsPreferences> get_settings_preferences(AppState& state);

// Stores the AI summary switch and replies with the status afterwards. A failed save
// is the write error's own message text, not its code.
Result<AiSummaryStatus> set_ai_version_summary_enabled(AppState& state, bool enabled);

// The AI summary status, without the lock. Never fails: a credential store that
// cannot be read counts as no bearer.
AiSummaryStatus ai_summary_status_get(const AppState& state);

// The current month of the local calendar, "YYYY-MM".
std::string ai_summary_current_month();

// Starts a new month's count when the stored usage month is unset or not `month`.
void ai_summary_roll_month(AppPreferences& prefs, std::string_view month);

// --- first run and the onboarding tour -------------------------------------------------------

// Marks setup completed, stores `launch_at_login` and restarts the tour at
// "open_panel"; then, still under the lock, creates or removes the start-up entry,
// whose failure is not reported.
Status complete_setup(AppState& state, bool launch_at_login);

// Marks setup not completed and the tour "idle"; launch at login stays.
Status reset_setup_completed(AppState& state);

// Marks the tour "completed"; setup completion stays.
Status skip_onboarding_tour(AppState& state);

// Stores normalize_onboarding_tour_step of `step` (any unknown name is "idle").
Status set_onboarding_tour_step(AppState& state, std::string step);

// The stored tour step as the loader normalised it (never "idle" once setup is done).
std::string get_onboarding_tour_step(AppState& state);

// Setup completion and launch at login as stored (false and true without a file).
SetupStatus get_setup_status(AppState& state);

}  // namespace kelvo
