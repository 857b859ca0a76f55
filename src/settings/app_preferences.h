// The application preferences: one AppPreferences record in
// Metadata/app_preferences.json under the data root.
//
// The record is assembled from one section per feature (settings/sections/, each
// header naming its owner): a section is a record of its own, stored as a nested
// object ("delta", "adaptiveSnapshot", "cloudHistory") or with its keys inline at the
// top level (kit::inlined). A feature's new setting goes into its section header:
// the member, its key in the section's RecordSpec, and any load normalisation in the
// section's preferences::normalize. The settings layer's own first-run, retention and
// language settings are the record's direct members.
//
// Nothing keeps the record in memory. Readers call app_preferences_load, which never
// fails (the default record on any problem) and normalises what it read. Writers go
// through app_preferences_update, which holds the file's lock (its mutex, then the
// flock of its lock file) for the whole load-change-save cycle so that concurrent
// writers, in this process or another, never lose each other's changes.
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
#include "settings/sections/account.h"
#include "settings/sections/ai_summary.h"
#include "settings/sections/autorecover.h"
#include "settings/sections/capture.h"
#include "settings/sections/client_share.h"
#include "settings/sections/cloud_history.h"
#include "settings/sections/delta_store.h"
#include "settings/sections/live_guard.h"
#include "settings/sections/usage_reports.h"
#include "settings/sections/weekly_digest.h"

namespace kelvo {

inline constexpr std::string_view kAppPreferencesRel = "Metadata/app_preferences.json";
// Files larger than this are moved aside unread.
inline constexpr uint64_t kAppPreferencesMaxBytes = 524288;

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
  AccountPreferences account;
  LiveGuardPreferences live_guard;
  AutoRecoverPreferences autorecover;
  WeeklyDigestPreferences weekly_digest;
  AiSummaryPreferences ai_summary;
  ClientSharePreferences client_share;
  UsageReportPreferences usage_reports;
  std::string ui_locale = "ko";

  bool operator==(const AppPreferences&) const = default;
};

// The record used when there is no usable file.
AppPreferences app_preferences_default();

// Reads, normalises and returns the preferences of `data_root`. Never fails:
//  - a file over 512 KiB is moved aside (".oversized.<pid>.<ms>", a line on standard
//    error) and the default record returned;
//  - a path that holds no regular file (a FIFO, device or link: read_file_capped_at)
//    is moved aside (".corrupt.<pid>.<ms>", a line on standard error) and the default
//    record returned, without waiting on it;
//  - a missing or unreadable file gives the default record silently;
//  - a file whose record does not read as a whole is read field by field (the kit's
//    tolerant read): every field that reads is kept, each one that does not (a wrong
//    type, a number out of range, an unknown name, a key given twice) takes its
//    default; a line on standard error names those keys ("[settings] ...", never
//    their values), the original is kept beside the file (".corrupt.<pid>.<ms>") and
//    the repaired record is saved in its place (the original stays in place, read the
//    same way next time, when no copy can be kept);
//  - a file that is not JSON, or whose root is no record, is moved aside
//    (".corrupt.<pid>.<ms>", a line on standard error) and the default record returned;
//  - a stored delta.fullSnapshotEveryNVersions of 0 becomes 8 and the file is
//    rewritten (with the repair above, the only writes the loader makes).
AppPreferences app_preferences_load(const std::filesystem::path& data_root);

// Writes the whole record atomically in the pretty form. Lists that grow with use are
// first bounded (see app_preferences_bound_for_storage); a record whose text would
// still exceed the loader's guard is refused with "invalid_input" and nothing is
// written. Callers normally use app_preferences_update instead.
IoStatus app_preferences_json_write(const std::filesystem::path& data_root, std::string_view rel,
                                    const AppPreferences& prefs);

// Loads, lets `change` edit the record, and saves it, holding the preferences lock
// for the whole cycle. `change` returns false to skip the save. The error is the
// lock's or the save's (see app_preferences_json_write).
IoStatus app_preferences_update(const std::filesystem::path& data_root,
                                const std::function<bool(AppPreferences&)>& change);

// Applies the normalisation steps of every load to `prefs`.
void app_preferences_normalize(AppPreferences& prefs);

// Caps the values that grow with use so the saved file stays under the loader's
// guard (each section's preferences::bound_for_storage): the seen client-share
// response ids keep their newest (last) entries.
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
      inlined(&R::account),
      inlined(&R::live_guard),
      inlined(&R::autorecover),
      inlined(&R::weekly_digest),
      inlined(&R::ai_summary),
      inlined(&R::client_share),
      inlined(&R::usage_reports),
      field("uiLocale", &R::ui_locale),
  };
};

}  // namespace kelvo::kit
