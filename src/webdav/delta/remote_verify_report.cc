/*
 * Turns a failed check into one activity entry and one error for the caller to return.
 */
#include "webdav/delta/remote_verify_report.h"

#include <string>

#include "activity/activity_log.h"
#include "base/json.h"

namespace kelvo::webdav {

IoError report_delta_remote_verify_failed(const AppState& state, const Drive& drive, std::string_view file_name,
                                          std::string_view stage, std::string_view manifest_id) {
  nlohmann::json meta = {{"driveId", drive.id},
                         {"driveName", drive.name},
                         {"fileName", std::string(file_name)},
                         {"manifestId", std::string(manifest_id)},
                         {"stage", std::string(stage)}};
  activity_log_append_best_effort(state.root, "delta.drive.verify_failed", std::move(meta));
  // The message is the same for every stage; the stage, drive and manifest id are found only in
  // the activity entry, so callers cannot tell stages apart by the error.
  return IoError::with_message(IoErrorKind::invalid_data, "delta_remote_verify_failed");
}

}  // namespace kelvo::webdav
