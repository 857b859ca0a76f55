// The search over every local version of every tracked file. It answers from the
// timeline archive whenever the archive holds a version; otherwise it reads every
// history document of every storage pool and matches each version with the query
// language (search/version_search_query.h). It writes nothing and takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/records/history_command_records.h"
#include "search/version_search_query.h"

namespace kelvo::search {

using VersionSearchRows = std::vector<history::LocalHistoryVersionRow>;

// The bounds of the scan of history documents.
struct VersionScanBounds {
  std::chrono::nanoseconds budget = std::chrono::seconds(38);  // reached: the rows so far
  uint32_t max_file_folders = 12000;                           // across all pools
};

// At most `limit` rows, newest first. A limit of 0 or a blank query: none, nothing read.
// The archive path when the archive counts a version and its search succeeds (even with
// no row); else the scan. The scan's errors: a pool or drive folder that cannot be
// listed or an entry that cannot be examined (its I/O error; rows found are dropped).
IoResult<VersionSearchRows> search_all_local_versions(const AppState& state, std::string_view query, uint32_t limit);

// The archive path alone: the pending ledger drained first, then the archive's
// versions passing version_search_archive_params of `query`, at most `limit`.
IoResult<VersionSearchRows> timeline_archive_search_versions_for_query(const AppState& state, std::string_view query,
                                                                       uint32_t limit, int64_t now_ms);

// The scan alone over all_storage_pool_roots, matching `query`. With one pool folder it
// stops at `limit` matches; with several, a version found again (same drive, file and
// version id) counts once, the later copy only when it is newer. Sorted newest first
// (stable), cut to `limit`. Documents that cannot be read, and the program's own and
// Figma snapshot paths, are passed over.
IoResult<VersionSearchRows> scan_local_versions(const AppState& state, const VersionSearchQuery& query,
                                                uint32_t limit, const VersionScanBounds& bounds = {});

// Sorts by timestampMs, newest first, keeping the order of equal times.
void sort_version_rows_newest_first(VersionSearchRows& rows);

}  // namespace kelvo::search
