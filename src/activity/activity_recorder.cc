/*
 * Wraps the activity log in two stateless callbacks that take the data root on each call and
 * report a failed append only on standard error.
 */
#include "activity/activity_recorder.h"

#include <iostream>

#include "base/json.h"

#include "activity/activity_log.h"

namespace kelvo {

ActivityRecorder activity_recorder() {
  return [](const std::filesystem::path& root, const std::string& kind, const nlohmann::json& meta) {
    activity_log_append_best_effort(root, kind, meta);
  };
}

ActivityBatchRecorder activity_batch_recorder() {
  return [](const std::filesystem::path& root, const std::vector<std::pair<std::string, nlohmann::json>>& entries) {
    // The log takes its entries by value, so this copies them and the count below stays right.
    if (IoStatus appended = activity_log_append_many(root, entries); !appended.ok())
      std::cerr << "[activity] cannot record " << entries.size() << " entries: " << io_error_code(appended.error())
                << std::endl;
  };
}

}  // namespace kelvo
