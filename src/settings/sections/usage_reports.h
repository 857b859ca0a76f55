// Preferences section of the usage reports (src/app_updates, above the settings layer):
// whether the user switched the launch's usage report on. Off unless the user turns it
// on in Settings. The usage reports own this setting; its key stands at the top level
// of the file. The time of the last accepted report is state, not a preference: it
// stays in its own marker file (app_updates/usage_report.h).
#pragma once

#include <string_view>

#include "base/record_kit/fields.h"

namespace kelvo {

struct UsageReportPreferences {
  bool enabled = false;

  bool operator==(const UsageReportPreferences&) const = default;
};

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<UsageReportPreferences> {
  using R = UsageReportPreferences;
  static constexpr std::string_view name = "UsageReportPreferences";
  static constexpr auto fields = std::tuple{
      field("usageReportsEnabled", &R::enabled),
  };
};

}  // namespace kelvo::kit
