// The argument and reply records of the settings and first-run commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "settings/app_preferences.h"
#include "base/record_kit/fields.h"

namespace kelvo {

// Argument of set_delta_preferences. The initial values are not the policy's defaults: the four
// plain members replace the stored ones on each successful call, and only the two optional members
// can leave a stored value alone.
struct DeltaPreferencesPayload {
  bool remote_upload_enabled = false;
  bool local_history_enabled = false;
  // Sent in bytes and clamped before storing, so 0 does not switch the limit off but ends up as
  // the lowest allowed size, 1 MiB.
  uint64_t min_file_bytes = 0;
  // Replaces the stored list and is not merged with it. Its limits apply to the entries as sent,
  // before normalising, so duplicates count towards the 4096.
  std::vector<std::string> extension_allowlist;
  std::optional<uint32_t> full_snapshot_every_n_versions;  // none: the stored value stays
  std::optional<std::string> chunking_mode;                // none: the stored value stays
};

// Argument of set_adaptive_snapshot_preferences. There are no optional members because the command
// replaces the whole policy; a caller that wants to change one number has to send the others with
// their current values.
struct AdaptiveSnapshotPreferencesPayload {
  bool enabled = false;
  // Free text, not an enumeration: an unknown name is accepted and stored as "balanced", and only
  // a text over 256 bytes fails the call.
  std::string preset;
  uint32_t min_interval_ms_local = 0;
  uint32_t min_interval_ms_webdav = 0;
  // Values above 100 are stored as 100, without an error; the other numbers of this record are
  // lowered to their own caps in the same way.
  uint32_t min_size_change_percent = 0;
  uint32_t duplicate_fingerprint_window_ms = 0;
  bool tiered_gc_enabled = false;
  uint32_t tier1_window_ms = 0;
  uint32_t tier1_max_versions = 0;
  uint32_t tier2_window_ms = 0;
  uint32_t tier2_max_versions = 0;
};

// Each field given changes its counterpart in the cloud-history preferences.
struct CloudStoragePreferencesPayload {
  // Optional around bool gives three states: true, false and not given. A plain bool could not
  // tell "switch off" from "leave as it is".
  std::optional<bool> cloud_primary_storage;
  std::optional<bool> cloud_spillover_enabled;
  // A given blank path is stored as the empty text, whereas a blank bookmark below becomes none.
  std::optional<std::string> cloud_spillover_local_path;
  std::optional<std::string> cloud_spillover_bookmark;
};

// The reply of get_settings_preferences.
struct SettingsPreferences {
  // Already clamped for display, as is the retention below, so it can differ from the number in
  // the file until a setter stores a new one.
  uint32_t max_versions_per_file = 0;
  uint32_t local_retention_hours = 0;
  bool launch_at_login = false;
  bool cloud_history_enabled = false;
  std::string cloud_history_base_url;
  // None when the deployment configures no service. It is never present together with a true
  // cloud_history_show_manual_connection_ui, since both derive from the same address.
  std::optional<std::string> cloud_history_builtin_base_url;
  // Holds the hub's connect page, not the bare hub origin; the account page is the separate member
  // below. Both are none when the hub address has no usable scheme and host.
  std::optional<std::string> cloud_history_account_hub_url;
  std::optional<std::string> account_hub_account_url;
  bool cloud_history_show_manual_connection_ui = false;
  bool cloud_history_has_token = false;
  bool delta_remote_upload_enabled = false;
  bool delta_local_history_enabled = false;
  uint64_t delta_min_file_bytes = 0;
  std::vector<std::string> delta_extension_allowlist;
  // Capped again when the reply is filled, so a larger number in the file is not passed on.
  uint32_t delta_full_snapshot_every_n_versions = 0;
  std::string delta_chunking_mode;
  AdaptiveSnapshotPreferences adaptive_snapshot;
  // Both switches are set to false by the command whatever is stored, while the three Live Guard
  // values after them do come from the file.
  bool live_guard_enabled = false;
  bool live_guard_unsaved_protection_enabled = false;
  std::string live_guard_comfort_preset;
  std::optional<std::string> live_guard_staging_root;
  std::optional<uint64_t> live_guard_max_checkpoint_bytes;
  bool adobe_autorecover_enabled = false;
  bool cloud_primary_storage = false;
  bool cloud_spillover_enabled = false;
  // The reply carries the path but has no member for the stored bookmark, so the interface can set
  // or clear a bookmark without reading it back here.
  std::string cloud_spillover_local_path;
  bool ai_version_summary_enabled = false;
  uint32_t ai_version_summary_monthly_limit = 0;
  // Counted for the current local month: a count stored under another month is reported as 0,
  // though the file keeps it.
  uint32_t ai_version_summary_monthly_used = 0;
};

// The reply of get_setup_status.
struct SetupStatus {
  // get_setup_status fills this record by position, so the order of the two members matters.
  bool setup_completed = false;
  bool launch_at_login = false;
};

// The AI version summary switch and whether summaries can be asked for.
struct AiSummaryStatus {
  // The stored switch alone. It can be true while either of the two flags below is false, because
  // switching on does not check the hub or the bearer.
  bool enabled = false;
  bool account_hub_configured = false;  // the hub origin may carry credentials
  bool hub_auth_ready = false;          // a bearer for hub calls is stored
};

}  // namespace kelvo

namespace kelvo::kit {

// Ties each JSON-style key to its member. The keys are the names callers send, so a member can be
// renamed freely while a changed key breaks them. The last two fields are not marked required,
// since their absence means that the stored value stays.
template <>
struct RecordSpec<DeltaPreferencesPayload> {
  using R = DeltaPreferencesPayload;
  static constexpr std::string_view name = "DeltaPreferencesPayload";
  static constexpr auto fields = std::tuple{
      field("remoteUploadEnabled", &R::remote_upload_enabled).required(),
      field("localHistoryEnabled", &R::local_history_enabled).required(),
      field("minFileBytes", &R::min_file_bytes).required(),
      field("extensionAllowlist", &R::extension_allowlist).required(),
      field("fullSnapshotEveryNVersions", &R::full_snapshot_every_n_versions),
      field("chunkingMode", &R::chunking_mode),
  };
};

template <>
struct RecordSpec<AdaptiveSnapshotPreferencesPayload> {
  using R = AdaptiveSnapshotPreferencesPayload;
  static constexpr std::string_view name = "AdaptiveSnapshotPreferencesPayload";
  // Every field is marked required, in line with the command replacing the policy whole: a
  // silently missing number would otherwise be stored as 0.
  static constexpr auto fields = std::tuple{
      field("enabled", &R::enabled).required(),
      field("preset", &R::preset).required(),
      field("minIntervalMsLocal", &R::min_interval_ms_local).required(),
      field("minIntervalMsWebdav", &R::min_interval_ms_webdav).required(),
      field("minSizeChangePercent", &R::min_size_change_percent).required(),
      field("duplicateFingerprintWindowMs", &R::duplicate_fingerprint_window_ms).required(),
      field("tieredGcEnabled", &R::tiered_gc_enabled).required(),
      field("tier1WindowMs", &R::tier1_window_ms).required(),
      field("tier1MaxVersions", &R::tier1_max_versions).required(),
      field("tier2WindowMs", &R::tier2_window_ms).required(),
      field("tier2MaxVersions", &R::tier2_max_versions).required(),
  };
};

template <>
struct RecordSpec<CloudStoragePreferencesPayload> {
  using R = CloudStoragePreferencesPayload;
  static constexpr std::string_view name = "CloudStoragePreferencesPayload";
  // No field is marked required, so a caller can send just the one it changes.
  static constexpr auto fields = std::tuple{
      field("cloudPrimaryStorage", &R::cloud_primary_storage),
      field("cloudSpilloverEnabled", &R::cloud_spillover_enabled),
      field("cloudSpilloverLocalPath", &R::cloud_spillover_local_path),
      field("cloudSpilloverBookmark", &R::cloud_spillover_bookmark),
  };
};

template <>
struct RecordSpec<SettingsPreferences> {
  using R = SettingsPreferences;
  static constexpr std::string_view name = "SettingsPreferences";
  // A reply record, so no field is marked required. A new setting needs three matching additions:
  // the member, its entry here and the assignment in get_settings_preferences; without the last,
  // the initial value is sent.
  static constexpr auto fields = std::tuple{
      field("maxVersionsPerFile", &R::max_versions_per_file),
      field("localRetentionHours", &R::local_retention_hours),
      field("launchAtLogin", &R::launch_at_login),
      field("cloudHistoryEnabled", &R::cloud_history_enabled),
      field("cloudHistoryBaseUrl", &R::cloud_history_base_url),
      field("cloudHistoryBuiltinBaseUrl", &R::cloud_history_builtin_base_url),
      field("cloudHistoryAccountHubUrl", &R::cloud_history_account_hub_url),
      field("accountHubAccountUrl", &R::account_hub_account_url),
      field("cloudHistoryShowManualConnectionUi", &R::cloud_history_show_manual_connection_ui),
      field("cloudHistoryHasToken", &R::cloud_history_has_token),
      field("deltaRemoteUploadEnabled", &R::delta_remote_upload_enabled),
      field("deltaLocalHistoryEnabled", &R::delta_local_history_enabled),
      field("deltaMinFileBytes", &R::delta_min_file_bytes),
      field("deltaExtensionAllowlist", &R::delta_extension_allowlist),
      field("deltaFullSnapshotEveryNVersions", &R::delta_full_snapshot_every_n_versions),
      field("deltaChunkingMode", &R::delta_chunking_mode),
      field("adaptiveSnapshot", &R::adaptive_snapshot),
      field("liveGuardEnabled", &R::live_guard_enabled),
      field("liveGuardUnsavedProtectionEnabled", &R::live_guard_unsaved_protection_enabled),
      field("liveGuardComfortPreset", &R::live_guard_comfort_preset),
      field("liveGuardStagingRoot", &R::live_guard_staging_root),
      field("liveGuardMaxCheckpointBytes", &R::live_guard_max_checkpoint_bytes),
      field("adobeAutorecoverEnabled", &R::adobe_autorecover_enabled),
      field("cloudPrimaryStorage", &R::cloud_primary_storage),
      field("cloudSpilloverEnabled", &R::cloud_spillover_enabled),
      field("cloudSpilloverLocalPath", &R::cloud_spillover_local_path),
      field("aiVersionSummaryEnabled", &R::ai_version_summary_enabled),
      field("aiVersionSummaryMonthlyLimit", &R::ai_version_summary_monthly_limit),
      field("aiVersionSummaryMonthlyUsed", &R::ai_version_summary_monthly_used),
  };
};

template <>
struct RecordSpec<SetupStatus> {
  using R = SetupStatus;
  static constexpr std::string_view name = "SetupStatus";
  // The keys are listed in the order of the members, but each is bound through its member pointer,
  // so the order here does not decide which value it carries.
  static constexpr auto fields = std::tuple{
      field("setupCompleted", &R::setup_completed),
      field("launchAtLogin", &R::launch_at_login),
  };
};

template <>
struct RecordSpec<AiSummaryStatus> {
  using R = AiSummaryStatus;
  static constexpr std::string_view name = "AiSummaryStatus";
  // The three flags go out separately, which lets the interface tell a switched-off feature from
  // an unusable hub address or a missing bearer.
  static constexpr auto fields = std::tuple{
      field("enabled", &R::enabled),
      field("accountHubConfigured", &R::account_hub_configured),
      field("hubAuthReady", &R::hub_auth_ready),
  };
};

}  // namespace kelvo::kit
