#include "settings/app_preferences.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <mutex>

#include "settings/chunking_mode.h"
#include "core/json_file.h"
#include "base/move_aside.h"
#include "settings/onboarding_tour.h"
#include "base/text.h"
#include "settings/ui_locale.h"
#include "base/utf8.h"

namespace kelvo {

namespace {

// Held for every load (the loader may rewrite the file) and every load-change-save
// cycle. Innermost lock: nothing else is taken while it is held.
std::mutex& preferences_mutex() {
  static std::mutex m;
  return m;
}

constexpr size_t kMaxSeenResponseIds = 1000;
constexpr size_t kMaxSeenResponseIdBytes = 256;

std::string cut_or_default(std::string_view text, size_t max_bytes, std::string_view fallback) {
  std::string cut = truncate_utf8_to(text, max_bytes);
  return is_blank(cut) ? std::string(fallback) : cut;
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
  if (!bytes.ok()) return app_preferences_default();
  auto read = kit::read_json_text<AppPreferences>(*bytes);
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
    (void)app_preferences_json_write(data_root, kAppPreferencesRel, prefs);
  }
  return prefs;
}

}  // namespace

AppPreferences app_preferences_default() {
  AppPreferences p;
  p.launch_at_login = true;
  return p;
}

void app_preferences_normalize(AppPreferences& p) {
  // 1. base URL
  p.cloud_history.base_url = truncate_utf8_to(trim_unicode_whitespace(p.cloud_history.base_url), 8192);
  // 2. snapshot preset
  p.adaptive_snapshot.preset = cut_or_default(p.adaptive_snapshot.preset, 256, "balanced");
  // 3. extension allow-list
  auto& allow = p.delta.extension_allowlist;
  if (allow.size() > 256) allow.resize(256);
  for (auto& e : allow) e = truncate_utf8_to(e, 256);
  // 4. full-snapshot interval
  p.delta.full_snapshot_every_n_versions = std::min<uint32_t>(p.delta.full_snapshot_every_n_versions, 64);
  // 5. chunking mode
  p.delta.chunking_mode = parse_chunking_mode(p.delta.chunking_mode);
  // 6-7. onboarding tour
  p.onboarding_tour_step = normalize_onboarding_tour_step(p.onboarding_tour_step);
  if (p.setup_completed && p.onboarding_tour_step == "idle") p.onboarding_tour_step = "completed";
  // 8. Live Guard preset
  p.live_guard_comfort_preset = cut_or_default(p.live_guard_comfort_preset, 64, "balanced");
  // 9. Live Guard staging root
  if (p.live_guard_staging_root) {
    std::string root = truncate_utf8_to(trim_unicode_whitespace(*p.live_guard_staging_root), 262144);
    if (root.empty()) p.live_guard_staging_root.reset();
    else p.live_guard_staging_root = std::move(root);
  }
  // 10. retention limits
  p.max_versions_per_file = std::min<uint32_t>(p.max_versions_per_file, 1000000);
  p.local_retention_hours = std::min<uint32_t>(p.local_retention_hours, 100000);
  // 11. interface language
  p.ui_locale = normalize_ui_locale(p.ui_locale);
  // 12. AutoRecover folder bookmarks
  auto& marks = p.adobe_autorecover_folder_bookmarks;
  if (marks.size() > 8) marks.resize(8);
  drop_empty_strings(marks);
  for (auto& m : marks) m = truncate_utf8_to(trim_unicode_whitespace(m), 4194304);
  // 13. Live Guard checkpoint limit
  if (p.live_guard_max_checkpoint_bytes) {
    p.live_guard_max_checkpoint_bytes =
        std::clamp<uint64_t>(*p.live_guard_max_checkpoint_bytes, 1048576, 17179869184ull);
  }
}

void app_preferences_bound_for_storage(AppPreferences& p) {
  auto& ids = p.client_share_seen_response_ids;
  if (ids.size() > kMaxSeenResponseIds) ids.erase(ids.begin(), ids.end() - kMaxSeenResponseIds);
  for (auto& id : ids) id = truncate_utf8_to(id, kMaxSeenResponseIdBytes);
}

AppPreferences app_preferences_load(const std::filesystem::path& data_root) {
  std::lock_guard lock(preferences_mutex());
  return load_locked(data_root);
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
  std::lock_guard lock(preferences_mutex());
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
