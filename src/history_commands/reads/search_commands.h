// The search over all local versions as the History page calls it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"
#include "history/records/history_command_records.h"

namespace kelvo::history_commands {

// The longest query searched, in bytes after trimming.
inline constexpr size_t kVersionSearchMaxQueryBytes = 8192;

// Versions of every tracked file matching `query` (search/local_version_search.h),
// newest first. The query is trimmed: blank gives [] at once, without a lock or a
// read; over 8192 bytes "invalid_input". `limit`: absent 100, above 500 lowered to 500,
// 0 gives []. The history index is ensured under the I/O lock ("io_error" when
// poisoned; the ensure's code), the search runs after the lock is released; its
// error is its io_error_code. Asynchronous; no event, no activity entry.
Result<std::vector<history::LocalHistoryVersionRow>> search_all_local_versions(AppState& state, std::string query,
                                                                               std::optional<uint32_t> limit);

}  // namespace kelvo::history_commands
