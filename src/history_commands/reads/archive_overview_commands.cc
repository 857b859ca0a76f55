/*
 * Answers the archive's overview from its period rows and runs the full rebuild. The listings
 * share one shape: ensure the history index under the I/O lock, let that lock go, ask the archive,
 * then turn its rows into replies or its error into a code. The rebuild starts the same way and
 * then writes in a fixed order, recent items, archive, damage notice, each step reached only when
 * the one before succeeded.
 */
#include "history_commands/reads/archive_overview_commands.h"

#include <utility>

#include "archive/catalog_rebuild.h"
#include "archive/period_tree_queries.h"
#include "history/index/history_damage_notice_file.h"
#include "history/index/history_index_rebuild.h"

namespace kelvo::history_commands {

Result<std::vector<YearRollupReply>> archive_catalog_list_years(AppState& state) {
  if (auto ensured = ensure_history_index_under_io_lock(state); !ensured.ok()) return std::move(ensured).take_failure();
  auto rows = archive::timeline_archive_list_years(state);
  if (!rows.ok()) return failure(io_error_code(rows.error()));
  return year_rollup_replies(*rows);
}

Result<std::vector<PeriodRollupReply>> archive_catalog_list_lod_seeds(AppState& state) {
  if (auto ensured = ensure_history_index_under_io_lock(state); !ensured.ok()) return std::move(ensured).take_failure();
  auto rows = archive::timeline_archive_list_lod_seeds(state);
  if (!rows.ok()) return failure(io_error_code(rows.error()));
  return period_rollup_replies(*rows);
}

Result<std::vector<PeriodRollupReply>> archive_catalog_list_lod_seeds_filtered(
    AppState& state, archive::ArchiveCatalogQueryParams params) {
  if (auto ensured = ensure_history_index_under_io_lock(state); !ensured.ok()) return std::move(ensured).take_failure();
  auto rows = archive::timeline_archive_list_lod_seeds_filtered(state, params);
  if (!rows.ok()) return failure(io_error_code(rows.error()));
  // The same reply type as the unfiltered seeds, so a page can read either list alike.
  return period_rollup_replies(*rows);
}

Result<ArchiveRebuildReply> archive_catalog_rebuild(AppState& state) {
  if (auto ensured = ensure_history_index_under_io_lock(state); !ensured.ok()) return std::move(ensured).take_failure();
  // The recent files come from the documents too, whatever the index lost.
  if (auto recent = history::history_index_rebuild_recent(state.root); !recent.ok()) {
    return failure(io_error_code(recent.error()));
  }
  // A failure here returns ahead of the clear below, so the damage notice stays in place.
  auto rebuilt = archive::archive_catalog_rebuild(state);
  if (!rebuilt.ok()) return failure(io_error_code(rebuilt.error()));
  // Every document was read again: the histories rebuilt after damage are in the
  // index and the archive, and the protection summary no longer warns of them.
  history::history_damage_notice_clear(state.root);
  // The counters are those of the archive pass alone; the recent items restored before it are not
  // counted in.
  return archive_rebuild_reply(*rebuilt);
}

}  // namespace kelvo::history_commands
