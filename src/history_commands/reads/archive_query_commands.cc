/*
 * Runs the archive's version queries for the timeline view and turns store failures into codes.
 * The search works inside a command frame from start to end, while the other three ensure the
 * index under a short I/O lock and query once it is released.
 */
#include "history_commands/reads/archive_query_commands.h"

#include <utility>

#include "core/command_frame.h"

namespace kelvo::history_commands {

Result<archive::ArchiveQueryPage> timeline_search_versions(AppState& state, archive::ArchiveCatalogQueryParams params) {
  auto frame = CommandFrame::enter(state);
  if (!frame.ok()) return std::move(frame).take_failure();
  // The outcome is kept in `page` rather than returned at once, so the frame is finished whether
  // the query succeeded or failed.
  auto page = archive::timeline_archive_query_page(state, params);
  frame->finish();
  return with_error_code(std::move(page));
}

Result<archive::ArchiveQueryPage> archive_catalog_query_versions(AppState& state,
                                                                 archive::ArchiveCatalogQueryParams params) {
  if (auto ensured = ensure_history_index_under_io_lock(state); !ensured.ok()) {
    return std::move(ensured).take_failure();
  }
  return with_error_code(archive::timeline_archive_query_page(state, params));
}

Result<std::vector<history::LocalHistoryVersionRow>> archive_catalog_drill_day_versions(
    AppState& state, std::string day_key, std::optional<archive::ArchiveCatalogQueryParams> params) {
  if (auto ensured = ensure_history_index_under_io_lock(state); !ensured.ok()) {
    return std::move(ensured).take_failure();
  }
  // The archive gets a pointer into this function's own `params`, valid for the length of the
  // call, or null when no filter was sent.
  return with_error_code(archive::timeline_archive_drill_day_versions(state, day_key, params ? &*params : nullptr));
}

Result<std::vector<history::LocalHistoryVersionRow>> archive_catalog_drill_hour_versions(
    AppState& state, std::string hour_key, std::optional<archive::ArchiveCatalogQueryParams> params) {
  if (auto ensured = ensure_history_index_under_io_lock(state); !ensured.ok()) {
    return std::move(ensured).take_failure();
  }
  return with_error_code(archive::timeline_archive_drill_hour_versions(state, hour_key, params ? &*params : nullptr));
}

}  // namespace kelvo::history_commands
