/*
 * Hands each line to the shared rotated-log helper, with the local watcher's size limit as
 * threshold.
 */
#include "watch/webdav_watcher_log.h"

#include "base/rotated_log.h"
#include "watch/watcher_log.h"

namespace kelvo::watch {

void webdav_watcher_log(const std::filesystem::path& data_root, std::string_view line) {
  append_rotated_log_line(data_root / kWebdavWatcherLogRel, line, kLocalWatcherLogRotateBytes);
}

}  // namespace kelvo::watch
