// Argument records that several commands receive, as a whole argument or as the
// elements of a list argument. Each is read from a JSON object or from an array of
// its values in field order.
#pragma once

#include <optional>
#include <string>

#include "settings/app_preferences.h"
#include "base/record_kit/fields.h"

namespace kelvo {

// `payload` of set_drive_delta_override; the array form may stop after driveId.
struct SetDriveDeltaOverridePayload {
  std::string drive_id;
  std::optional<DeltaDriveOverride> delta_override;
};

// `args` of save_drive_password.
struct SavePasswordArgs {
  std::string drive_id;
  std::string password;
};

// An element of `files` of history_get_local_history_summaries.
struct LocalHistorySummaryRef {
  std::string drive_id;
  std::string file_name;
};

// An element of `events` of history_get_recent_event_meta.
struct RecentEventRef {
  std::string id;
  std::string drive_id;
  std::string file_name;
};

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<SetDriveDeltaOverridePayload> {
  using R = SetDriveDeltaOverridePayload;
  static constexpr std::string_view name = "SetDriveDeltaOverridePayload";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id).required(),
      field("deltaOverride", &R::delta_override),
  };
};

template <>
struct RecordSpec<SavePasswordArgs> {
  using R = SavePasswordArgs;
  static constexpr std::string_view name = "SavePasswordArgs";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id).required(),
      field("password", &R::password).required(),
  };
};

template <>
struct RecordSpec<LocalHistorySummaryRef> {
  using R = LocalHistorySummaryRef;
  static constexpr std::string_view name = "LocalHistorySummaryRef";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id).required(),
      field("fileName", &R::file_name).required(),
  };
};

template <>
struct RecordSpec<RecentEventRef> {
  using R = RecentEventRef;
  static constexpr std::string_view name = "RecentEventRef";
  static constexpr auto fields = std::tuple{
      field("id", &R::id).required(),
      field("driveId", &R::drive_id).required(),
      field("fileName", &R::file_name).required(),
  };
};

}  // namespace kelvo::kit
