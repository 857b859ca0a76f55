#include "history_commands/reads/archive_overview_commands.h"

#include <utility>

#include "archive/catalog_rebuild.h"
#include "archive/period_tree_queries.h"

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
  return period_rollup_replies(*rows);
}

Result<ArchiveRebuildReply> archive_catalog_rebuild(AppState& state) {
  if (auto ensured = ensure_history_index_under_io_lock(state); !ensured.ok()) return std::move(ensured).take_failure();
  auto rebuilt = archive::archive_catalog_rebuild(state);
  if (!rebuilt.ok()) return failure(io_error_code(rebuilt.error()));
  return archive_rebuild_reply(*rebuilt);
}

}  // namespace kelvo::history_commands
