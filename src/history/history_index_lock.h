// The history index lock: one process-wide mutex around every load-change-write of
// History/history_index.json, so that two operations never lose each other's changes.
//
// Lock order: after the application I/O lock, before any file's lock stripe. Not
// re-entrant: an operation that takes it (history_index_ensure) is never called while
// it is held. Plain loads that only look take no lock.
#pragma once

#include <mutex>

namespace kelvo::history {

// Waits for the lock and returns its guard.
[[nodiscard]] std::unique_lock<std::mutex> history_index_lock();

}  // namespace kelvo::history
