// The timeline view's searches: one page of the versions passing a filter (text words,
// note and tag flags, a time window, a period scope), newest first, and the drill-down
// into one local day or hour, optionally filtered. Asynchronous; the archive is read
// inline on the command's task.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive/archive_query_params.h"
#include "archive/archive_version_queries.h"
#include "base/result.h"
#include "core/app_state.h"
#include "history/records/history_command_records.h"

namespace kelvo::history_commands {

// The page of timeline_archive_query_page (the pending ledger replayed first, the
// limit bounded to 1..500, "total" offset + rows + 1 while more exist). Holds the I/O
// lock for the whole query and ensures nothing. Errors: "io_error", the archive's codes.
Result<archive::ArchiveQueryPage> timeline_search_versions(AppState& state, archive::ArchiveCatalogQueryParams params);

// The same page; ensures the history index under the I/O lock and queries after it.
Result<archive::ArchiveQueryPage> archive_catalog_query_versions(AppState& state,
                                                                 archive::ArchiveCatalogQueryParams params);

// The newest 500 versions of the local day `day_key` (YYYY-MM-DD, trimmed) passing
// `params` when sent (its offset and limit unused). Ensures the history index first; a
// key that names no day: "invalid_input".
Result<std::vector<history::LocalHistoryVersionRow>> archive_catalog_drill_day_versions(
    AppState& state, std::string day_key, std::optional<archive::ArchiveCatalogQueryParams> params);

// The same for the local hour `hour_key` (YYYY-MM-DDTHH).
Result<std::vector<history::LocalHistoryVersionRow>> archive_catalog_drill_hour_versions(
    AppState& state, std::string hour_key, std::optional<archive::ArchiveCatalogQueryParams> params);

}  // namespace kelvo::history_commands
