// Preferences section of the weekly digest: its notifications and which weeks were
// already shown. The weekly digest owns these settings; it has no folder of its own
// yet, so the section lives with the preferences file. Its keys stand at the top
// level of the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/record_kit/fields.h"

namespace kelvo {

struct WeeklyDigestPreferences {
  bool notifications_enabled = true;
  std::optional<std::string> last_notified_week_id;
  std::optional<std::string> last_auto_shown_week_id;
  std::optional<std::string> dismissed_week_id;

  bool operator==(const WeeklyDigestPreferences&) const = default;
};

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<WeeklyDigestPreferences> {
  using R = WeeklyDigestPreferences;
  static constexpr std::string_view name = "WeeklyDigestPreferences";
  static constexpr auto fields = std::tuple{
      field("weeklyDigestNotificationsEnabled", &R::notifications_enabled),
      field("weeklyDigestLastNotifiedWeekId", &R::last_notified_week_id),
      field("weeklyDigestLastAutoShownWeekId", &R::last_auto_shown_week_id),
      field("weeklyDigestDismissedWeekId", &R::dismissed_week_id),
  };
};

}  // namespace kelvo::kit
