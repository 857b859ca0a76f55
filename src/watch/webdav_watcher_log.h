// The WebDAV watcher's own log, Logs/webdav_watcher.log under the data root: one UTF-8
// line per call, each ending in a single line feed; at 4 MiB it moves aside to
// webdav_watcher.log.1 (replacing an older one). Written through the shared rotated log
// (base/rotated_log.h), like the local watcher's.
#pragma once

#include <filesystem>
#include <string_view>

namespace kelvo::watch {

inline constexpr std::string_view kWebdavWatcherLogRel = "Logs/webdav_watcher.log";

// Appends `line` and a line feed; never fails towards the caller (a missing Logs
// folder, not created here, or an unwritable file loses the line). The callers build
// the whole line ("[webdav_watcher] ...").
void webdav_watcher_log(const std::filesystem::path& data_root, std::string_view line);

}  // namespace kelvo::watch
