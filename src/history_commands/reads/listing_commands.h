// Listings and searches across the whole local history rather than one file: every
// side branch of every tracked file, the file search by name and annotation, and the
// versions captured from Adobe AutoRecover files that matched no document.
// Asynchronous; none emits an event or appends an activity entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/file_search_page.h"
#include "base/result.h"
#include "core/app_state.h"
#include "history/records/history_command_records.h"

namespace kelvo::history_commands {

// The takes and experiments of every history document (history::list_all_local_branches),
// `limit` absent 500 (the scan bounds it to 1..2000). Runs on the blocking pool: the
// history index ensured under the I/O lock, the scan after the lock is released.
// Errors: "io_error", the ensure's and the scan's codes, "join_error" when the pool's
// job does not complete.
Result<std::vector<history::LocalHistoryBranchRow>> list_all_local_branches(AppState& state,
                                                                            std::optional<uint32_t> limit);

// The files whose name or annotations match the trimmed `query`
// (archive::timeline_archive_search_files), `limit` absent 40 (bounded there to 1..80),
// `offset` absent 0. Ensures the history index under the I/O lock first; a blank query
// gives {"hits":[],"hasMore":false}.
Result<archive::HistoryFileSearchPage> search_history_files(AppState& state, std::string query,
                                                            std::optional<uint32_t> limit,
                                                            std::optional<uint32_t> offset);

// The "adobe_autorecover_orphan" versions of every history document, newest first,
// `limit` absent 40, bounded to 1..200. Ensures the history index under the I/O lock
// first. Errors: "io_error", the ensure's and the listing's codes.
Result<std::vector<history::LocalHistoryVersionRow>> list_adobe_autorecover_orphan_versions(
    AppState& state, std::optional<uint32_t> limit);

}  // namespace kelvo::history_commands
