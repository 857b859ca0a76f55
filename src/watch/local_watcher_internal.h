// What the local watcher's turn (local_watcher.cc) and its capture jobs
// (local_watcher_capture.cc) share: the log line, time conversions and the newest
// version of a file's history. Internal to the watcher.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/io_error.h"
#include "core/app_state.h"
#include "history/documents/file_key.h"

namespace kelvo::watch::internal {

// A line of Logs/local_watcher.log: the watcher's prefix and `parts`.
std::string line(std::initializer_list<std::string_view> parts);

// Milliseconds of `clock`'s monotonic reading.
int64_t steady_ms(const Clock& clock);

// Milliseconds since the epoch of a time in ns; 0 before the epoch.
inline uint64_t unix_ms_of_ns(int64_t ns) { return ns < 0 ? 0 : static_cast<uint64_t>(ns / 1'000'000); }

// Whether an open beneath the drive folder was refused for a link on the way.
bool refused_beneath(const IoError& error);

// The newest version's time and size (the later one in the list on a tie); both none
// without a history.
struct NewestVersion {
  std::optional<uint64_t> time_ms;
  std::optional<uint64_t> size_bytes;
};
NewestVersion newest_version(const AppState& state, std::string_view drive_id, const history::FileKey& key);

}  // namespace kelvo::watch::internal
