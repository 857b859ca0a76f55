// Usage reports: once a launch, when the user has switched them on, one small report to
// the account hub (POST <hub origin>/api/analytics/desktop) naming the installation's
// device id, the program's version and the operating system, compact JSON with its keys
// in order:
//   {"appVersion":"0.1.0","deviceId":"<uuid>","osVersion":"Debian GNU/Linux 12 (bookworm)"}
// The switch is a preference (settings/sections/usage_reports.h, read and written
// through the preferences file and its lock), off by default. At least six hours
// (21 600 000 ms) lie between two accepted reports: the time of the last one the hub
// accepted (2xx) is state, kept in Metadata/product_analytics_last_sent.json. While the
// reports are off nothing is sent and no device id is made. Nothing is shown or logged;
// a failed report is tried again at the next launch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::app_updates {

inline constexpr std::string_view kUsageMarkerRel = "Metadata/product_analytics_last_sent.json";
// Where earlier versions kept the user's switch, {"enabled": true|false}; carried into
// the preferences once (carry_over_usage_switch) and removed.
inline constexpr std::string_view kLegacyUsageSwitchRel = "Metadata/usage_reports.json";
inline constexpr int64_t kUsageReportSpacingMs = 21600000;

// The marker file's record.
struct LastSentRow {
  int64_t last_sent_ms = 0;
};

// The switch as earlier versions stored it.
struct LegacyUsageSwitch {
  bool enabled = false;
};

// Moves a switch left in kLegacyUsageSwitchRel into the preferences, under the
// preferences lock: a file that reads gives the preference its value, and the file is
// removed whether it read or not (a link or anything but a regular file is removed
// unread). Nothing happens without the file. The file goes before the preferences are
// saved, so a failed save leaves the reports off. Error: the preferences' save.
Status carry_over_usage_switch(const std::filesystem::path& data_root);

// Whether the user switched the reports on (the preference; false when the preferences
// do not read).
bool usage_reports_enabled(const std::filesystem::path& data_root);

// What the interface shows before the switch: whether reports are on and the exact
// JSON that a report sends. While no device id exists yet (reports off on a fresh
// data folder) the deviceId shown is "<device-id>", and `device_id_made` is false.
struct UsageReportPreview {
  bool enabled = false;
  std::string payload;
  bool device_id_made = false;
};

// The operating system as the PRETTY_NAME of `os_release` names it (its link followed;
// at most 64 KiB of a regular file), else "<system> <release>" of uname
// ("Linux 6.1.0-18-amd64").
std::string operating_system_text(const std::filesystem::path& os_release = "/etc/os-release");

// The report's compact JSON for `device_id`.
std::string usage_report_body(const std::string& device_id);

// get_usage_report_preview: see UsageReportPreview. Makes nothing (beyond carrying an
// earlier version's switch over).
Result<UsageReportPreview> get_usage_report_preview(AppState& state);

// set_usage_reports_enabled: switches the reports on or off (the preference, after
// carrying an earlier version's switch over); on makes the device id when there is none
// yet. Gives the preview afterwards. Error: the preferences' save ("io_error", ...).
Result<UsageReportPreview> set_usage_reports_enabled(AppState& state, bool enabled);

// One launch's attempt: nothing while the reports are off or the marker is younger than
// six hours; otherwise the POST (8 s overall, 4 s to connect, user-agent
// KELVO/<version>), and the marker written after a 2xx answer. Errors (dropped by the
// caller): "account_hub_site_origin_missing", the device id's, the exchange's.
Status send_usage_report(const AppState& state);

// The launch's report: carries an earlier version's switch over, then, only when the
// reports are on as the program starts, runs send_usage_report on a blocking task of
// the state's services (joined by the runtime at the program's end); nothing waits for
// it. Switching the reports on later in the launch sends nothing before the next one.
void start_usage_report(const std::shared_ptr<AppState>& state);

}  // namespace kelvo::app_updates

namespace kelvo::kit {

template <>
struct RecordSpec<app_updates::LastSentRow> {
  using R = app_updates::LastSentRow;
  static constexpr std::string_view name = "LastSentRow";
  static constexpr auto fields = std::tuple{
      field("last_sent_ms", &R::last_sent_ms).required(),
  };
};

template <>
struct RecordSpec<app_updates::LegacyUsageSwitch> {
  using R = app_updates::LegacyUsageSwitch;
  static constexpr std::string_view name = "LegacyUsageSwitch";
  static constexpr auto fields = std::tuple{
      field("enabled", &R::enabled),
  };
};

template <>
struct RecordSpec<app_updates::UsageReportPreview> {
  using R = app_updates::UsageReportPreview;
  static constexpr std::string_view name = "UsageReportPreview";
  static constexpr auto fields = std::tuple{
      field("enabled", &R::enabled),
      field("payload", &R::payload),
      field("deviceIdMade", &R::device_id_made),
  };
};

}  // namespace kelvo::kit
