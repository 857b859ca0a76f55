// The history index lock: one process-wide mutex around every load-change-write of
// History/history_index.json, paired with the flock of the index's lock file
// (.locks/history_index.json.lock under the data root), so that two operations, of
// this process or of another on the same data root, never lose each other's changes.
//
// Lock order: after the application I/O lock, before any file's lock stripe. Not
// re-entrant: an operation that takes it (history_index_ensure) is never called while
// it is held. Plain loads that only look take no lock.
#pragma once

#include <filesystem>

#include "base/file_lock.h"

namespace kelvo::history {

// Waits for the lock of `data_root`'s history index and returns its guard; the lock
// file's error when it cannot be locked.
[[nodiscard]] IoResult<ProcessFileLock> history_index_lock(const std::filesystem::path& data_root);

// As history_index_lock, without waiting: an empty guard when another thread of this
// process or another process holds it (a capture between its commit and its index
// write, a turn's batch, a listing).
[[nodiscard]] IoResult<ProcessFileLock> history_index_try_lock(const std::filesystem::path& data_root);

}  // namespace kelvo::history
