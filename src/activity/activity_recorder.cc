#include "activity/activity_recorder.h"

#include "base/json.h"

#include "activity/activity_log.h"

namespace kelvo {

ActivityRecorder activity_recorder() {
  return [](const std::filesystem::path& root, const std::string& kind, const nlohmann::json& meta) {
    activity_log_append_best_effort(root, kind, meta);
  };
}

}  // namespace kelvo
