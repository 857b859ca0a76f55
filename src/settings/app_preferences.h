// The application preferences: one AppPreferences record in
// Metadata/app_preferences.json under the data root.
//
// Nothing keeps the record in memory. Readers call app_preferences_load, which never
// fails (the default record on any problem) and normalises what it read. Writers go
// through app_preferences_update, which holds the file's mutex for the whole
// load-change-save cycle so that concurrent writers never lose each other's changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/record_kit/fields.h"

namespace kelvo {

inline constexpr std::string_view kAppPreferencesRel = "Metadata/app_preferences.json";
// Files larger than this are moved aside unread.
inline constexpr uint64_t kAppPreferencesMaxBytes = 524288;

struct DeltaPreferences {
  bool remote_upload_enabled = false;
  bool local_history_enabled = true;
  uint64_t min_file_bytes = 10485760;
  std::vector<std::string> extension_allowlist;
  uint32_t full_snapshot_every_n_versions = 8;
  std::string chunking_mode = "auto";

  bool operator==(const DeltaPreferences&) const = default;
};

struct AdaptiveSnapshotPreferences {
  bool enabled = true;
  std::string preset = "balanced";
  uint32_t min_interval_ms_local = 0;
  uint32_t min_interval_ms_webdav = 0;
  uint32_t min_size_change_percent = 0;
  uint32_t duplicate_fingerprint_window_ms = 0;
  bool tiered_gc_enabled = true;
  uint32_t tier1_window_ms = 0;
  uint32_t tier1_max_versions = 0;
  uint32_t tier2_window_ms = 0;
  uint32_t tier2_max_versions = 0;

  bool operator==(const AdaptiveSnapshotPreferences&) const = default;
};

struct CloudHistoryPreferences {
  bool enabled = false;
  std::string base_url;
  bool cloud_primary_storage = true;
  std::string cloud_spillover_local_path;
  std::optional<std::string> cloud_spillover_bookmark;
  bool cloud_spillover_enabled = true;

  bool operator==(const CloudHistoryPreferences&) const = default;
};

// A drive's own delta settings; an absent field leaves the drive on DeltaPreferences.
struct DeltaDriveOverride {
  std::optional<bool> remote_upload_enabled;
  std::optional<bool> local_history_enabled;
  std::optional<uint64_t> min_file_bytes;
  std::optional<std::vector<std::string>> extension_allowlist;
  std::optional<uint32_t> full_snapshot_every_n_versions;
  std::optional<std::string> chunking_mode;

  bool operator==(const DeltaDriveOverride&) const = default;
};

// The values of a stored file. Keys absent from a file read as these defaults, except
// that the default record of app_preferences_default has launch_at_login true.
struct AppPreferences {
  bool setup_completed = false;
  std::string onboarding_tour_step = "idle";
  bool launch_at_login = false;
  uint32_t max_versions_per_file = 200;
  uint32_t local_retention_hours = 72;
  DeltaPreferences delta;
  AdaptiveSnapshotPreferences adaptive_snapshot;
  CloudHistoryPreferences cloud_history;
  std::optional<std::string> kelvo_account_display_email_cache;
  bool live_guard_enabled = true;
  std::string live_guard_comfort_preset = "balanced";
  std::optional<std::string> live_guard_staging_root;
  bool live_guard_unsaved_protection_enabled = true;
  std::optional<uint64_t> live_guard_max_checkpoint_bytes;
  bool adobe_autorecover_enabled = true;
  std::vector<std::string> adobe_autorecover_folder_bookmarks;
  bool weekly_digest_notifications_enabled = true;
  std::optional<std::string> weekly_digest_last_notified_week_id;
  std::optional<std::string> weekly_digest_last_auto_shown_week_id;
  std::optional<std::string> weekly_digest_dismissed_week_id;
  bool ai_version_summary_enabled = true;
  std::optional<std::string> ai_version_summary_usage_month;
  uint32_t ai_version_summary_usage_count = 0;
  std::vector<std::string> client_share_seen_response_ids;
  bool client_share_response_watch_bootstrapped = false;
  std::string ui_locale = "ko";

  bool operator==(const AppPreferences&) const = default;
};

// The record used when there is no usable file.
AppPreferences app_preferences_default();

// Reads, normalises and returns the preferences of `data_root`. Never fails:
//  - a file over 512 KiB is moved aside (".oversized.<pid>.<ms>", a line on standard
//    error) and the default record returned;
//  - a missing or unreadable file gives the default record silently;
//  - a rejected (unparseable) file is moved aside (".corrupt.<pid>.<ms>", a line on
//    standard error) and the default record returned;
//  - a stored delta.fullSnapshotEveryNVersions of 0 becomes 8 and the file is
//    rewritten (the only write the loader makes).
AppPreferences app_preferences_load(const std::filesystem::path& data_root);

// Writes the whole record atomically in the pretty form. Lists that grow with use are
// first bounded (see app_preferences_bound_for_storage); a record whose text would
// still exceed the loader's guard is refused with "invalid_input" and nothing is
// written. Callers normally use app_preferences_update instead.
IoStatus app_preferences_json_write(const std::filesystem::path& data_root, std::string_view rel,
                                    const AppPreferences& prefs);

// Loads, lets `change` edit the record, and saves it, holding the preferences mutex
// for the whole cycle. `change` returns false to skip the save. The error is the
// save's (see app_preferences_json_write).
IoStatus app_preferences_update(const std::filesystem::path& data_root,
                                const std::function<bool(AppPreferences&)>& change);

// Applies the normalisation steps of every load to `prefs`.
void app_preferences_normalize(AppPreferences& prefs);

// Caps the values that grow with use so the saved file stays under the loader's
// guard: the seen client-share response ids keep their newest (last) entries.
void app_preferences_bound_for_storage(AppPreferences& prefs);

// The pretty JSON text of the record, as the file holds it.
std::string app_preferences_to_json(const AppPreferences& prefs);
// The compact JSON text of an AdaptiveSnapshotPreferences (the settings reply uses it).
std::string adaptive_snapshot_preferences_to_json_compact(const AdaptiveSnapshotPreferences& p);
// The pretty and compact JSON texts of a drive override (all six keys, null when unset).
std::string delta_drive_override_to_json(const DeltaDriveOverride& o);
std::string delta_drive_override_to_json_compact(const DeltaDriveOverride& o);

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<DeltaPreferences> {
  using R = DeltaPreferences;
  static constexpr std::string_view name = "DeltaPreferences";
  static constexpr auto fields = std::tuple{
      field("remoteUploadEnabled", &R::remote_upload_enabled),
      field("localHistoryEnabled", &R::local_history_enabled),
      field("minFileBytes", &R::min_file_bytes),
      field("extensionAllowlist", &R::extension_allowlist),
      field("fullSnapshotEveryNVersions", &R::full_snapshot_every_n_versions),
      field("chunkingMode", &R::chunking_mode),
  };
};

template <>
struct RecordSpec<AdaptiveSnapshotPreferences> {
  using R = AdaptiveSnapshotPreferences;
  static constexpr std::string_view name = "AdaptiveSnapshotPreferences";
  static constexpr auto fields = std::tuple{
      field("enabled", &R::enabled),
      field("preset", &R::preset),
      field("minIntervalMsLocal", &R::min_interval_ms_local),
      field("minIntervalMsWebdav", &R::min_interval_ms_webdav),
      field("minSizeChangePercent", &R::min_size_change_percent),
      field("duplicateFingerprintWindowMs", &R::duplicate_fingerprint_window_ms),
      field("tieredGcEnabled", &R::tiered_gc_enabled),
      field("tier1WindowMs", &R::tier1_window_ms),
      field("tier1MaxVersions", &R::tier1_max_versions),
      field("tier2WindowMs", &R::tier2_window_ms),
      field("tier2MaxVersions", &R::tier2_max_versions),
  };
};

template <>
struct RecordSpec<CloudHistoryPreferences> {
  using R = CloudHistoryPreferences;
  static constexpr std::string_view name = "CloudHistoryPreferences";
  static constexpr auto fields = std::tuple{
      field("enabled", &R::enabled),
      field("baseUrl", &R::base_url),
      field("cloudPrimaryStorage", &R::cloud_primary_storage),
      field("cloudSpilloverLocalPath", &R::cloud_spillover_local_path),
      field("cloudSpilloverBookmark", &R::cloud_spillover_bookmark),
      field("cloudSpilloverEnabled", &R::cloud_spillover_enabled),
  };
};

template <>
struct RecordSpec<DeltaDriveOverride> {
  using R = DeltaDriveOverride;
  static constexpr std::string_view name = "DeltaDriveOverride";
  static constexpr auto fields = std::tuple{
      field("remoteUploadEnabled", &R::remote_upload_enabled),
      field("localHistoryEnabled", &R::local_history_enabled),
      field("minFileBytes", &R::min_file_bytes),
      field("extensionAllowlist", &R::extension_allowlist),
      field("fullSnapshotEveryNVersions", &R::full_snapshot_every_n_versions),
      field("chunkingMode", &R::chunking_mode),
  };
};

template <>
struct RecordSpec<AppPreferences> {
  using R = AppPreferences;
  static constexpr std::string_view name = "AppPreferences";
  static constexpr auto fields = std::tuple{
      field("setupCompleted", &R::setup_completed),
      field("onboardingTourStep", &R::onboarding_tour_step),
      field("launchAtLogin", &R::launch_at_login),
      field("maxVersionsPerFile", &R::max_versions_per_file).also_read_as("max_versions_per_file"),
      field("localRetentionHours", &R::local_retention_hours).also_read_as("local_retention_hours"),
      field("delta", &R::delta),
      field("adaptiveSnapshot", &R::adaptive_snapshot),
      field("cloudHistory", &R::cloud_history),
      field("kelvoAccountDisplayEmailCache", &R::kelvo_account_display_email_cache),
      field("liveGuardEnabled", &R::live_guard_enabled),
      field("liveGuardComfortPreset", &R::live_guard_comfort_preset),
      field("liveGuardStagingRoot", &R::live_guard_staging_root),
      field("liveGuardUnsavedProtectionEnabled", &R::live_guard_unsaved_protection_enabled),
      field("liveGuardMaxCheckpointBytes", &R::live_guard_max_checkpoint_bytes),
      field("adobeAutorecoverEnabled", &R::adobe_autorecover_enabled),
      field("adobeAutorecoverFolderBookmarks", &R::adobe_autorecover_folder_bookmarks),
      field("weeklyDigestNotificationsEnabled", &R::weekly_digest_notifications_enabled),
      field("weeklyDigestLastNotifiedWeekId", &R::weekly_digest_last_notified_week_id),
      field("weeklyDigestLastAutoShownWeekId", &R::weekly_digest_last_auto_shown_week_id),
      field("weeklyDigestDismissedWeekId", &R::weekly_digest_dismissed_week_id),
      field("aiVersionSummaryEnabled", &R::ai_version_summary_enabled),
      field("aiVersionSummaryUsageMonth", &R::ai_version_summary_usage_month),
      field("aiVersionSummaryUsageCount", &R::ai_version_summary_usage_count),
      field("clientShareSeenResponseIds", &R::client_share_seen_response_ids),
      field("clientShareResponseWatchBootstrapped", &R::client_share_response_watch_bootstrapped),
      field("uiLocale", &R::ui_locale),
  };
};

}  // namespace kelvo::kit
