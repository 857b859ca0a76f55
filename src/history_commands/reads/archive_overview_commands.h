// The timeline archive's overview: the years that hold versions, the level-of-detail
// seeds (every year, month, day and hour bucket), the same seeds counted from the
// versions passing a filter, and the rebuild of the archive from the history documents
// on disk. Asynchronous; each ensures the history index under the I/O lock, releases
// it, and runs its archive operation inline on the command's task under the archive's
// own lock. None replays the pending ledger.
#pragma once

#include <vector>

#include "archive/archive_query_params.h"
#include "base/result.h"
#include "core/app_state.h"
#include "history_commands/reads/archive_command_replies.h"

namespace kelvo::history_commands {

// Every year bucket, newest first, keyed "year". Errors: "io_error", the ensure's and
// the archive's codes.
Result<std::vector<YearRollupReply>> archive_catalog_list_years(AppState& state);

// Every year bucket, then every month, day and hour bucket, each newest first.
Result<std::vector<PeriodRollupReply>> archive_catalog_list_lod_seeds(AppState& state);

// The years, months, days and hours of the versions passing `params` (its offset and
// limit unused), each newest first; every annotatedCount equals its versionCount.
Result<std::vector<PeriodRollupReply>> archive_catalog_list_lod_seeds_filtered(
    AppState& state, archive::ArchiveCatalogQueryParams params);

// Adds to the history index's recent items every version of the history documents it
// lacks (history_index_rebuild_recent: the recent files come back after the index was
// lost), then empties the archive and indexes every history document again, stopping
// after 120 s or 12000 documents ("partial"), with the rebuild's progress events, and
// clears the notice of damaged histories (history_damage_notice_clear). The counters;
// the index's or the archive's code on a failure (what was written stays).
Result<ArchiveRebuildReply> archive_catalog_rebuild(AppState& state);

}  // namespace kelvo::history_commands
