// The week report's preferences as the interface sees them: whether the weekly
// notification shows, and which weeks were already announced, opened by the interface
// by itself, or dismissed. A view of four keys of the application preferences
// (settings/sections/weekly_digest.h); nothing is stored apart from them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/record_kit/fields.h"
#include "base/result.h"

namespace kelvo::desktop_shell {

struct WeeklyDigestPrefs {
  bool notifications_enabled = true;
  std::optional<std::string> last_notified_week_id;
  std::optional<std::string> last_auto_shown_week_id;
  std::optional<std::string> dismissed_week_id;

  bool operator==(const WeeklyDigestPrefs&) const = default;
};

// The four values from the preferences of `data_root` (defaults when there is no
// usable file). Never fails.
WeeklyDigestPrefs weekly_digest_prefs_load(const std::filesystem::path& data_root);

// Stores the four values (a missing week id clears its key), leaving every other
// preference as it is on disk. Error: the code of the failed preferences write.
Status weekly_digest_prefs_save(const std::filesystem::path& data_root, const WeeklyDigestPrefs& prefs);

// One load-change-save of the four values under the preferences lock, so that a
// concurrent writer of other keys (or of these) is never lost. `change` edits the
// freshly read values and returns false to skip the save. Gives the values as they
// stand afterwards; error: the code of the failed lock or write.
Result<WeeklyDigestPrefs> weekly_digest_prefs_update(const std::filesystem::path& data_root,
                                                     const std::function<bool(WeeklyDigestPrefs&)>& change);

// The compact JSON text of the record, keys in record order, nulls written.
std::string weekly_digest_prefs_to_json(const WeeklyDigestPrefs& prefs);

}  // namespace kelvo::desktop_shell

namespace kelvo::kit {

template <>
struct RecordSpec<desktop_shell::WeeklyDigestPrefs> {
  using R = desktop_shell::WeeklyDigestPrefs;
  static constexpr std::string_view name = "WeeklyDigestPrefs";
  static constexpr auto fields = std::tuple{
      field("notificationsEnabled", &R::notifications_enabled).required(),
      field("lastNotifiedWeekId", &R::last_notified_week_id),
      field("lastAutoShownWeekId", &R::last_auto_shown_week_id),
      field("dismissedWeekId", &R::dismissed_week_id),
  };
};

}  // namespace kelvo::kit
