// The local watcher's own log, Logs/local_watcher.log under the data root: one UTF-8
// line per call, each ending in a single line feed. At 4 MiB the file moves aside to
// local_watcher.log.1 (replacing an older one), so at most two files exist. Written
// through the shared rotated log (base/rotated_log.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/rotated_log.h"

namespace kelvo::watch {

inline constexpr std::string_view kLocalWatcherLogRel = "Logs/local_watcher.log";
// A log of this many bytes or more is moved aside before the next line.
inline constexpr uint64_t kLocalWatcherLogRotateBytes = 4'194'304;

// Appends `line` and a line feed to the log under `data_root`. Never fails towards
// the caller: a missing Logs folder (not created here) or an unwritable file loses
// the line. The callers build the whole line ("[local_watcher] ..."); a line feed or
// carriage return inside it is written as the two characters "\n" or "\r".
void local_watcher_log(const std::filesystem::path& data_root, std::string_view line);

// The local time of a log line (base/rotated_log.h).
using ::kelvo::local_timestamp_text;

}  // namespace kelvo::watch
