/*
 * Keeps the week report's preferences as the weekly_digest section of the application preferences;
 * saving is an update that replaces all the values, so both writes take the same path through
 * app_preferences_update.
 */
#include "desktop_shell/weekly_digest_prefs.h"

#include "base/io_error.h"
#include "base/record_kit/record_io.h"
#include "settings/app_preferences.h"

namespace kelvo::desktop_shell {

namespace {

WeeklyDigestPrefs prefs_from(const WeeklyDigestPreferences& stored) {
  // Filled by position, so the order must follow the members of WeeklyDigestPrefs.
  return {stored.notifications_enabled, stored.last_notified_week_id, stored.last_auto_shown_week_id,
          stored.dismissed_week_id};
}

// A new preference must be copied here and in prefs_from, or an update would drop it.
void store_into(WeeklyDigestPreferences& stored, const WeeklyDigestPrefs& prefs) {
  stored.notifications_enabled = prefs.notifications_enabled;
  stored.last_notified_week_id = prefs.last_notified_week_id;
  stored.last_auto_shown_week_id = prefs.last_auto_shown_week_id;
  stored.dismissed_week_id = prefs.dismissed_week_id;
}

}  // namespace

WeeklyDigestPrefs weekly_digest_prefs_load(const std::filesystem::path& data_root) {
  return prefs_from(app_preferences_load(data_root).weekly_digest);
}

Status weekly_digest_prefs_save(const std::filesystem::path& data_root, const WeeklyDigestPrefs& prefs) {
  auto saved = weekly_digest_prefs_update(data_root, [&](WeeklyDigestPrefs& current) {
    current = prefs;
    return true;
  });
  // The error is already a code from weekly_digest_prefs_update; the stored values are dropped, as
  // a Status carries none.
  if (!saved.ok()) return failure(saved.error());
  return {};
}

Result<WeeklyDigestPrefs> weekly_digest_prefs_update(const std::filesystem::path& data_root,
                                                     const std::function<bool(WeeklyDigestPrefs&)>& change) {
  WeeklyDigestPrefs after;
  auto saved = app_preferences_update(data_root, [&](AppPreferences& stored) {
    after = prefs_from(stored.weekly_digest);
    // `change` works on the copy, so returning false leaves `stored` untouched.
    if (!change(after)) return false;
    store_into(stored.weekly_digest, after);
    return true;
  });
  if (!saved.ok()) return failure(io_error_code(saved.error()));
  return after;
}

std::string weekly_digest_prefs_to_json(const WeeklyDigestPrefs& prefs) { return kit::to_json_compact(prefs); }

}  // namespace kelvo::desktop_shell
