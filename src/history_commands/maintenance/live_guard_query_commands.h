// The Live Guard queries of the History page. Host-driven checkpoints are switched
// off, so there is never an active protection, a target file or a checkpoint list to
// report; the queries answer to match and read neither the index's Live Guard slot,
// nor History/live_guard, nor the preferences.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/app_state.h"
#include "history/index/live_guard_debug_info.h"

namespace kelvo::history_commands {

// The chain depth the diagnostic record reports.
inline constexpr uint32_t kLiveGuardChainMaxDepth = 64;

// Always null (nothing is protected now). Takes no lock and touches no file.
Status get_live_guard_active_summary(AppState& state);

// Always null (no file is aimed at). Takes no lock and touches no file.
Status get_live_guard_target_file(AppState& state);

// The empty slot's record (live_guard_debug_info_empty) with chainMaxDepth 64, built
// under the I/O lock; "io_error" when the lock is broken.
Result<history::LiveGuardDebugInfo> get_live_guard_debug_info(AppState& state);

// Null, after history_index_ensure under the I/O lock (a missing index is written);
// "io_error" for a broken lock, the ensure's code when it fails.
Status get_live_guard_history(AppState& state);

}  // namespace kelvo::history_commands
