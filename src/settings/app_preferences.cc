#include "settings/app_preferences.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <mutex>

#include "base/file_lock.h"
#include "base/file_stamp.h"
#include "base/stamped_file_cache.h"
#include "core/data_locks.h"
#include "core/json_file.h"
#include "base/move_aside.h"
#include "settings/onboarding_tour.h"
#include "settings/ui_locale.h"

namespace kelvo {

namespace {

// Held for every load (the loader may rewrite the file) and every load-change-save
// cycle, paired with the flock of the file's lock file so that other processes on the
// data root are excluded too. Innermost lock: nothing else is taken while it is held.
std::mutex& preferences_mutex() {
  static std::mutex m;
  return m;
}

// The record in `bytes`, the text of the file at `path`. When the whole record does
// not read, it is read field by field: the fields that do not read take their
// defaults (a repeated key keeps its first value) and are named on standard error
// (keys only), the file's content is kept
// beside it (".corrupt.<pid>.<ms>") and `save` is set so that the repaired record
// replaces it. When no copy can be kept, the file is left as it is (read the same way
// at the next load). The error, the whole read's, is returned when even the
// field-by-field read fails (not JSON, a root that is no record).
Result<AppPreferences, std::string> read_preferences_text(const std::filesystem::path& path,
                                                          std::string_view bytes, bool& save) {
  auto strict = kit::read_json_text<AppPreferences>(bytes);
  if (strict.ok()) return strict;
  auto tolerant = kit::read_json_text_tolerant<AppPreferences>(bytes);
  if (!tolerant.ok()) return std::move(strict).take_failure();
  auto kept = copy_aside(path, "corrupt");
  save = kept.ok();
  std::string names;
  for (const auto& key : tolerant->skipped) names += (names.empty() ? "" : ", ") + key;
  std::cerr << "[settings] app_preferences.json: fields that did not read were left at their "
               "defaults (a repeated key keeps its first value): "
            << names << "; original kept as "
            << (kept.ok() ? kept->filename().string() : "nothing (copy failed), file left as it is")
            << std::endl;
  return std::move(tolerant->value);
}

IoResult<ProcessFileLock> lock_preferences(const std::filesystem::path& data_root) {
  return ProcessFileLock::acquire(preferences_mutex(), data_lock_file(data_root, "app_preferences.json"));
}

AppPreferences load_locked(const std::filesystem::path& data_root) {
  auto path = resolve_data_path(data_root, kAppPreferencesRel);
  if (!path.ok()) return app_preferences_default();
  struct stat st;
  if (::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kAppPreferencesMaxBytes) {
    auto backup = move_aside(*path, "oversized");
    std::cerr << "app_preferences.json too large (" << st.st_size << " bytes), moved aside ("
              << (backup.ok() ? backup->filename().string() : "move failed") << ")" << std::endl;
    return app_preferences_default();
  }
  auto bytes = read_file_capped(data_root, kAppPreferencesRel);
  if (!bytes.ok() && is_not_a_regular_file(bytes.error())) {
    // A FIFO, device or link in its place would be read again at every load.
    auto backup = move_aside(*path, "corrupt");
    std::cerr << "app_preferences.json not_a_regular_file (backup="
              << (backup.ok() ? backup->filename().string() : "move failed") << ")" << std::endl;
    return app_preferences_default();
  }
  if (!bytes.ok()) return app_preferences_default();
  bool save = false;
  auto read = read_preferences_text(*path, *bytes, save);
  if (!read.ok()) {
    // An unreadable file would be replaced by the next save: keep it aside instead.
    auto backup = move_aside(*path, "corrupt");
    std::cerr << "app_preferences.json invalid_json: " << read.error() << " (backup="
              << (backup.ok() ? backup->filename().string() : "move failed") << ")" << std::endl;
    return app_preferences_default();
  }
  AppPreferences prefs = std::move(read).value();
  app_preferences_normalize(prefs);
  if (prefs.delta.full_snapshot_every_n_versions == 0) {
    const DeltaPreferences& d = prefs.delta;
    if (!d.remote_upload_enabled && d.extension_allowlist.empty() && d.min_file_bytes == 10485760 &&
        d.chunking_mode == "auto" && !d.local_history_enabled) {
      prefs.delta.local_history_enabled = true;
    }
    prefs.delta.full_snapshot_every_n_versions = 8;
    save = true;
  }
  if (save) (void)app_preferences_json_write(data_root, kAppPreferencesRel, prefs);
  return prefs;
}

}  // namespace

AppPreferences app_preferences_default() {
  AppPreferences p;
  p.launch_at_login = true;
  return p;
}

void app_preferences_normalize(AppPreferences& p) {
  // The sections' own steps.
  preferences::normalize(p.cloud_history);
  preferences::normalize(p.adaptive_snapshot);
  preferences::normalize(p.delta);
  preferences::normalize(p.live_guard);
  preferences::normalize(p.autorecover);
  // The onboarding tour: a completed setup never shows an idle tour.
  p.onboarding_tour_step = normalize_onboarding_tour_step(p.onboarding_tour_step);
  if (p.setup_completed && p.onboarding_tour_step == "idle") p.onboarding_tour_step = "completed";
  // Retention limits.
  p.max_versions_per_file = std::min<uint32_t>(p.max_versions_per_file, 1000000);
  p.local_retention_hours = std::min<uint32_t>(p.local_retention_hours, 100000);
  // The interface language.
  p.ui_locale = normalize_ui_locale(p.ui_locale);
}

void app_preferences_bound_for_storage(AppPreferences& p) { preferences::bound_for_storage(p.client_share); }

namespace {

AppPreferences load_uncached(const std::filesystem::path& data_root) {
  auto lock = lock_preferences(data_root);
  if (!lock.ok()) {
    // The preferences are still read (a load never fails), under this process's mutex.
    std::cerr << "[settings] cannot lock app_preferences.json: " << lock.error().message << std::endl;
    std::lock_guard only_here(preferences_mutex());
    return load_locked(data_root);
  }
  return load_locked(data_root);
}

}  // namespace

AppPreferences app_preferences_load(const std::filesystem::path& data_root) {
  // Read on every capture: a file unchanged since its last parse is not parsed again.
  static StampedFileCache<AppPreferences> parsed;
  auto path = resolve_data_path(data_root, kAppPreferencesRel);
  if (!path.ok()) return load_uncached(data_root);
  const FileStamp before = parsed.stamp_of(*path);
  if (auto kept = parsed.get(*path, before)) return std::move(*kept);
  AppPreferences prefs = load_uncached(data_root);
  // Kept only when the load left the file as it found it (nothing moved aside or saved).
  if (parsed.stamp_of(*path) == before) parsed.put(*path, before, prefs);
  return prefs;
}

IoStatus app_preferences_json_write(const std::filesystem::path& data_root, std::string_view rel,
                                    const AppPreferences& prefs) {
  AppPreferences bounded = prefs;
  app_preferences_bound_for_storage(bounded);
  std::string text = app_preferences_to_json(bounded);
  // The loader would move a larger file aside and lose every setting in it.
  if (text.size() > kAppPreferencesMaxBytes) {
    return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_input"));
  }
  return write_file_atomic(data_root, rel, text);
}

IoStatus app_preferences_update(const std::filesystem::path& data_root,
                                const std::function<bool(AppPreferences&)>& change) {
  auto lock = lock_preferences(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  AppPreferences prefs = load_locked(data_root);
  if (!change(prefs)) return {};
  return app_preferences_json_write(data_root, kAppPreferencesRel, prefs);
}

std::string app_preferences_to_json(const AppPreferences& prefs) { return kit::to_json_pretty(prefs); }

std::string adaptive_snapshot_preferences_to_json_compact(const AdaptiveSnapshotPreferences& p) {
  return kit::to_json_compact(p);
}

std::string delta_drive_override_to_json(const DeltaDriveOverride& o) { return kit::to_json_pretty(o); }

std::string delta_drive_override_to_json_compact(const DeltaDriveOverride& o) {
  return kit::to_json_compact(o);
}

}  // namespace kelvo
