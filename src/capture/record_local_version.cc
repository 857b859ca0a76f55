#include "capture/record_local_version.h"

namespace kelvo::capture {

// Placeholder until recording lands.
IoResult<RecordedCheckpoint> record_local_version(const AppState&, const RecordVersionRequest& request) {
  if (request.reason == "live_guard")
    return failure(IoError::with_message(IoErrorKind::unsupported, "live_guard_disabled"));
  return failure(IoError::with_message(IoErrorKind::unsupported, "not_implemented"));
}

IoResult<RecordedCheckpoint> history_checkpoint_live_guard(const AppState& state, std::string_view drive_id,
                                                           std::string_view file_name,
                                                           std::optional<std::filesystem::path> source_path,
                                                           std::optional<std::string> content) {
  RecordVersionRequest request;
  request.drive_id = std::string(drive_id);
  request.file_name = std::string(file_name);
  request.reason = "live_guard";
  request.source_path = std::move(source_path);
  request.content = std::move(content);
  return record_local_version(state, request);
}

}  // namespace kelvo::capture
