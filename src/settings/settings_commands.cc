/*
 * Reads and changes the stored application preferences on behalf of the interface. Most setters
 * check or normalise their input first and then call update, which holds the I/O lock around one
 * load-change-save. The commands that must do more under that lock, or report a failed save
 * differently, take it themselves and call update_locked. Readers load the file without the lock
 * and correct out-of-range values only in their reply. Desktop effects, such as the start-up entry
 * and the token checks, go through the functions built by settings_platform.
 */
#include "settings/settings_commands.h"

#include <time.h>

#include <algorithm>
#include <ctime>

#include "settings/sections/chunking_mode.h"
#include "settings/sections/delta_store.h"
#include "settings/onboarding_tour.h"
#include "settings/service_addresses.h"
#include "base/text.h"
#include "settings/ui_locale.h"
#include "base/utf8.h"
#include "os/autostart/launch_at_login.h"
#include "os/credentials/credential_store.h"

namespace kelvo {

namespace {

// The two allow-list limits and the preset limit make a setter refuse the call, whereas the
// spillover path limit shortens the text. Together the allow-list limits admit at most 4096 * 256
// bytes, 1 MiB of entry text.
constexpr size_t kMaxAllowlistEntriesSent = 4096;
constexpr size_t kMaxAllowlistEntryBytesSent = 256;
constexpr size_t kMaxPresetBytesSent = 256;
constexpr size_t kMaxSpilloverPathBytes = 262144;

using Change = std::function<void(AppPreferences&)>;

// One load-change-save of the preferences; the caller holds the I/O lock.
IoStatus update_locked(const std::filesystem::path& root, const Change& change) {
  // The callback returns true even when the change altered nothing, so a setter that was given no
  // new value still rewrites the file.
  return app_preferences_update(root, [&](AppPreferences& prefs) {
    change(prefs);
    return true;
  });
}

// The whole cycle of a setter: the I/O lock, then the load-change-save.
Status update(AppState& state, const Change& change) {
  // The guard lives until update returns, so the lock is free again when the caller goes on;
  // set_ui_locale depends on this for its notification.
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  auto saved = update_locked(state.root, change);
  if (!saved) return failure(io_error_code(saved.error()));
  return {};
}

// Used both when storing and when replying, so an out-of-range number already in the file is shown
// corrected. 0 passes through as a value of its own; 5 becomes 10 and 200000 becomes 100000.
uint32_t clamp_max_versions(uint32_t value) {
  return value == 0 ? 0 : std::clamp<uint32_t>(value, 10, 100000);
}

// Unlike the version limit, 0 has no meaning of its own here and becomes one hour; 1000 becomes
// 720, which is 30 days. Also applied when replying.
uint32_t clamp_retention_hours(uint32_t hours) {
  return hours == 0 ? 1 : std::min<uint32_t>(hours, 720);
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Compares after trimming and lower-casing, so " Conservative " is stored as "conservative", while
// an unknown or empty name falls back to "balanced" instead of failing the call.
std::string adaptive_preset(std::string_view sent) {
  std::string preset = ascii_lower(trim_unicode_whitespace(sent));
  if (preset == "aggressive_skip" || preset == "conservative") return preset;
  return "balanced";
}

}  // namespace

// The lambdas capture their own copy of the credentials pointer, not the `services` reference, so
// the returned functions do not refer back to that object.
SettingsPlatform settings_platform(const Services& services) {
  return SettingsPlatform{
      [credentials = services.credentials] { return cloud_history_token_exists(*credentials); },
      [credentials = services.credentials] {
        if (!credentials) return false;
        // The session token is asked for first. A failed read, a missing token or a blank one
        // moves on to the next getter, so one unreadable entry does not hide a usable second
        // token.
        for (auto get : {desktop_session_token_get, cloud_history_token_get}) {
          auto token = get(*credentials);
          if (token.ok() && token->has_value() && !trim_unicode_whitespace(**token).empty()) return true;
        }
        return false;
      },
      [](bool enabled) { return launch_at_login_apply(enabled); },
  };
}

// --- settings ------------------------------------------------------------------------------

Status set_ui_locale(AppState& state, std::shared_ptr<AppHandle> app, std::string locale) {
  const std::string normalized = normalize_ui_locale(locale);
  Status saved = update(state, [&](AppPreferences& p) { p.ui_locale = normalized; });
  // After a failed save the menus are not told, because they would read the old language again.
  if (!saved) return saved;
  // The lock is released by now: the menus read the preferences themselves.
  if (state.services->ui_locale_changed) state.services->ui_locale_changed(app);
  return {};
}

Status set_launch_at_login(AppState& state, bool enabled) {
  const std::filesystem::path& root = state.root;
  const SettingsPlatform platform = settings_platform(*state.services);
  // One guard covers the save, the registration and the possible restore, so no other command
  // holding this lock can save in between and have its flag overwritten.
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  bool previous = false;
  auto saved = update_locked(root, [&](AppPreferences& p) {
    // Taken from the preferences loaded in this same cycle, under the lock, so the restore below
    // writes back the value that was really replaced.
    previous = p.launch_at_login;
    p.launch_at_login = enabled;
  });
  if (!saved) return failure(io_error_code(saved.error()));
  // The flag is saved before the entry is touched, so a failed save leaves the desktop unchanged.
  // With false stored and true requested, a failed registration writes false back and returns the
  // registration's error.
  Status registered = platform.launch_at_login_apply(enabled);
  if (!registered) {
    (void)update_locked(root, [&](AppPreferences& p) { p.launch_at_login = previous; });
    return registered;
  }
  return {};
}

Status set_max_versions_per_file(AppState& state, uint32_t value) {
  return update(state,
                [&](AppPreferences& p) { p.max_versions_per_file = clamp_max_versions(value); });
}

Status set_local_retention_hours(AppState& state, uint32_t hours) {
  return update(state,
                [&](AppPreferences& p) { p.local_retention_hours = clamp_retention_hours(hours); });
}

Status set_delta_preferences(AppState& state, DeltaPreferencesPayload payload) {
  const auto& sent = payload.extension_allowlist;
  if (sent.size() > kMaxAllowlistEntriesSent) return failure("invalid_input");
  for (const std::string& entry : sent) {
    if (entry.size() > kMaxAllowlistEntryBytesSent) return failure("invalid_input");
  }
  // Normalising starts only after the count and size checks, which bound the work done on the sent
  // list.
  std::vector<std::string> allowlist = normalize_extension_allowlist(sent);
  const uint64_t min_bytes = clamp_delta_min_file_bytes(payload.min_file_bytes);
  return update(state, [&](AppPreferences& p) {
    DeltaPreferences& d = p.delta;
    d.remote_upload_enabled = payload.remote_upload_enabled;
    d.local_history_enabled = payload.local_history_enabled;
    d.min_file_bytes = min_bytes;
    // The list is moved out of the enclosing function, so a second run of this callback would find
    // it already emptied or unspecified.
    d.extension_allowlist = std::move(allowlist);
    if (payload.full_snapshot_every_n_versions) {
      d.full_snapshot_every_n_versions = cap_full_snapshot_every(*payload.full_snapshot_every_n_versions);
    }
    if (payload.chunking_mode) d.chunking_mode = parse_chunking_mode(*payload.chunking_mode);
  });
}

Status set_adaptive_snapshot_preferences(AppState& state, AdaptiveSnapshotPreferencesPayload payload) {
  if (payload.preset.size() > kMaxPresetBytesSent) return failure("invalid_input");
  // Built completely before the lock is taken and then assigned as a whole, so nothing of the
  // stored policy survives; a field not set here would fall back to its default on every call.
  AdaptiveSnapshotPreferences next;
  next.enabled = payload.enabled;
  next.preset = adaptive_preset(payload.preset);
  // The caps in milliseconds are one hour for both intervals, five minutes for the fingerprint
  // window, one day for tier 1 and seven days for tier 2. The largest, 604800000, still fits in 32
  // bits.
  next.min_interval_ms_local = std::min<uint32_t>(payload.min_interval_ms_local, 3600000);
  next.min_interval_ms_webdav = std::min<uint32_t>(payload.min_interval_ms_webdav, 3600000);
  next.min_size_change_percent = std::min<uint32_t>(payload.min_size_change_percent, 100);
  next.duplicate_fingerprint_window_ms =
      std::min<uint32_t>(payload.duplicate_fingerprint_window_ms, 300000);
  next.tiered_gc_enabled = payload.tiered_gc_enabled;
  next.tier1_window_ms = std::min<uint32_t>(payload.tier1_window_ms, 86400000);
  next.tier1_max_versions = std::min<uint32_t>(payload.tier1_max_versions, 500);
  next.tier2_window_ms = std::min<uint32_t>(payload.tier2_window_ms, 604800000);
  next.tier2_max_versions = std::min<uint32_t>(payload.tier2_max_versions, 500);
  return update(state, [&](AppPreferences& p) { p.adaptive_snapshot = next; });
}

Status set_cloud_storage_preferences(AppState& state, CloudStoragePreferencesPayload payload) {
  // The check sees the text before trimming, so a path ending in a newline is refused and not
  // quietly shortened.
  if (payload.cloud_spillover_local_path && has_control_character(*payload.cloud_spillover_local_path)) {
    return failure("invalid_path");
  }
  return update(state, [&](AppPreferences& p) {
    CloudHistoryPreferences& c = p.cloud_history;
    // The test is for presence, not for the value: a given false is stored, and only an absent
    // field keeps the old setting.
    if (payload.cloud_primary_storage) c.cloud_primary_storage = *payload.cloud_primary_storage;
    if (payload.cloud_spillover_enabled) c.cloud_spillover_enabled = *payload.cloud_spillover_enabled;
    if (payload.cloud_spillover_local_path) {
      c.cloud_spillover_local_path = truncate_utf8_to(
          trim_unicode_whitespace(*payload.cloud_spillover_local_path), kMaxSpilloverPathBytes);
    }
    // Three cases: absent keeps the stored bookmark, blank clears it to none, and other text
    // replaces it after trimming.
    if (payload.cloud_spillover_bookmark) {
      c.cloud_spillover_bookmark =
          non_empty(std::string(trim_unicode_whitespace(*payload.cloud_spillover_bookmark)));
    }
  });
}

Result<SettingsPreferences> get_settings_preferences(AppState& state) {
  // One load feeds all the stored values of the reply, so they come from the same state of the
  // file.
  AppPreferences p = app_preferences_load(state.root);
  auto has_token = settings_platform(*state.services).cloud_history_token_exists();
  if (!has_token) return std::move(has_token).take_failure();

  SettingsPreferences s;
  s.max_versions_per_file = clamp_max_versions(p.max_versions_per_file);
  s.local_retention_hours = clamp_retention_hours(p.local_retention_hours);
  s.launch_at_login = p.launch_at_login;
  s.cloud_history_enabled = p.cloud_history.enabled;
  s.cloud_history_base_url = p.cloud_history.base_url;
  // Read once because it decides two fields: an empty address gives no built-in URL and turns the
  // manual connection on, so the two cannot contradict each other.
  const std::string builtin = cloud_history_builtin_base_url();
  s.cloud_history_builtin_base_url = non_empty(builtin);
  s.cloud_history_account_hub_url =
      non_empty(std::string(trim_unicode_whitespace(cloud_history_connect_page_url())));
  s.account_hub_account_url = account_hub_account_page_url();
  s.cloud_history_show_manual_connection_ui = builtin.empty();
  s.cloud_history_has_token = *has_token;
  s.delta_remote_upload_enabled = p.delta.remote_upload_enabled;
  s.delta_local_history_enabled = p.delta.local_history_enabled;
  s.delta_min_file_bytes = p.delta.min_file_bytes;
  s.delta_extension_allowlist = p.delta.extension_allowlist;
  s.delta_full_snapshot_every_n_versions = cap_full_snapshot_every(p.delta.full_snapshot_every_n_versions);
  s.delta_chunking_mode = p.delta.chunking_mode;
  s.adaptive_snapshot = p.adaptive_snapshot;
  // Live Guard is reported off whatever the file says (its switches are retired).
  s.live_guard_enabled = false;
  s.live_guard_unsaved_protection_enabled = false;
  s.live_guard_comfort_preset = p.live_guard.comfort_preset;
  s.live_guard_staging_root = p.live_guard.staging_root;
  s.live_guard_max_checkpoint_bytes = p.live_guard.max_checkpoint_bytes;
  s.adobe_autorecover_enabled = p.autorecover.enabled;
  s.cloud_primary_storage = p.cloud_history.cloud_primary_storage;
  s.cloud_spillover_enabled = p.cloud_history.cloud_spillover_enabled;
  s.cloud_spillover_local_path = p.cloud_history.cloud_spillover_local_path;
  s.ai_version_summary_enabled = p.ai_summary.enabled;
  s.ai_version_summary_monthly_limit = kAiVersionSummaryMonthlyLimit;
  AppPreferences rolled = p;  // the rollover is only reported, never saved here
  // A count of 12 stored for an earlier month is reported as 0; with the current month stored, 12
  // stays.
  ai_summary_roll_month(rolled, ai_summary_current_month());
  s.ai_version_summary_monthly_used = rolled.ai_summary.usage_count;
  return s;
}

Result<AiSummaryStatus> set_ai_version_summary_enabled(AppState& state, bool enabled) {
  {
    // The inner block releases the lock before the status is loaded again and the credential store
    // is asked.
    auto guard = state.io_lock->lock();
    if (!guard) return failure("io_error");
    auto saved =
        update_locked(state.root, [&](AppPreferences& p) { p.ai_summary.enabled = enabled; });
    if (!saved) return failure(saved.error().message);
  }
  return ai_summary_status_get(state);
}

AiSummaryStatus ai_summary_status_get(const AppState& state) {
  AiSummaryStatus status;
  status.enabled = app_preferences_load(state.root).ai_summary.enabled;
  status.account_hub_configured = account_hub_configured();
  status.hub_auth_ready = settings_platform(*state.services).hub_bearer_held();
  return status;
}

std::string ai_summary_current_month() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own structure, so concurrent calls do not share a buffer as
  // they would with localtime.
  if (::localtime_r(&now, &local) == nullptr) return "";
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m", &local);
  return std::string(text, n);
}

void ai_summary_roll_month(AppPreferences& prefs, std::string_view month) {
  if (prefs.ai_summary.usage_month == month) return;
  // Month and count change together; a second call with the same month then returns early and
  // keeps what was counted since.
  prefs.ai_summary.usage_month = std::string(month);
  prefs.ai_summary.usage_count = 0;
}

// --- first run and the onboarding tour -------------------------------------------------------

Status complete_setup(AppState& state, bool launch_at_login) {
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  // The three fields go into one save, so a reader never finds setup completed with the earlier
  // tour step.
  auto saved = update_locked(state.root, [&](AppPreferences& p) {
    p.setup_completed = true;
    p.launch_at_login = launch_at_login;
    p.onboarding_tour_step = "open_panel";
  });
  if (!saved) return failure(io_error_code(saved.error()));
  // The choice stays stored even when the start-up entry cannot follow it.
  (void)settings_platform(*state.services).launch_at_login_apply(launch_at_login);
  return {};
}

Status reset_setup_completed(AppState& state) {
  return update(state, [](AppPreferences& p) {
    p.setup_completed = false;
    p.onboarding_tour_step = "idle";
  });
}

Status skip_onboarding_tour(AppState& state) {
  return update(state, [](AppPreferences& p) { p.onboarding_tour_step = "completed"; });
}

Status set_onboarding_tour_step(AppState& state, std::string step) {
  const std::string normalized = normalize_onboarding_tour_step(step);
  return update(state, [&](AppPreferences& p) { p.onboarding_tour_step = normalized; });
}

std::string get_onboarding_tour_step(AppState& state) {
  return app_preferences_load(state.root).onboarding_tour_step;
}

SetupStatus get_setup_status(AppState& state) {
  AppPreferences p = app_preferences_load(state.root);
  // Filled by position: both members are bool, so a changed order in SetupStatus would swap them
  // without a compile error.
  return SetupStatus{p.setup_completed, p.launch_at_login};
}

}  // namespace kelvo
