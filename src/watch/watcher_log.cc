/*
 * Joins the data root with the log's relative path; append_rotated_log_line does the writing and
 * the rotation.
 */
#include "watch/watcher_log.h"

namespace kelvo::watch {

void local_watcher_log(const std::filesystem::path& data_root, std::string_view line) {
  append_rotated_log_line(data_root / kLocalWatcherLogRel, line, kLocalWatcherLogRotateBytes);
}

}  // namespace kelvo::watch
