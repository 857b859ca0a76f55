/*
 * Serves three listings that span the whole local history instead of one file. Each one ensures
 * the history index, runs a single scan or search, and maps that step's error with io_error_code,
 * while a failed ensure is passed on unchanged. The branch listing does both steps inside a
 * blocking job; the other two do them directly in the call.
 */
#include "history_commands/reads/listing_commands.h"

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "archive/file_search.h"
#include "base/utf8.h"
#include "core/blocking_job.h"
#include "history/index/history_listings.h"
#include "history_commands/reads/archive_command_replies.h"

namespace kelvo::history_commands {

namespace {

constexpr uint32_t kBranchesDefault = 500;
constexpr uint32_t kFileSearchDefault = 40;
constexpr uint32_t kOrphansDefault = 40;

}  // namespace

Result<std::vector<history::LocalHistoryBranchRow>> list_all_local_branches(AppState& state,
                                                                            std::optional<uint32_t> limit) {
  using Rows = std::vector<history::LocalHistoryBranchRow>;
  const uint32_t wanted = limit.value_or(kBranchesDefault);
  // state is captured by reference and so has to outlive the job, while wanted is copied in.
  return run_blocking_job<Rows>(*state.services, [&state, wanted]() -> Result<Rows> {
    // Writing the history index takes the I/O lock; the scan reads without it.
    if (auto ensured = ensure_history_index_under_io_lock(state); !ensured.ok()) return std::move(ensured).take_failure();
    auto rows = history::list_all_local_branches(state.root, wanted);
    if (!rows.ok()) return failure(io_error_code(rows.error()));
    return std::move(rows).value();
  });
}

Result<archive::HistoryFileSearchPage> search_history_files(AppState& state, std::string query,
                                                            std::optional<uint32_t> limit,
                                                            std::optional<uint32_t> offset) {
  if (auto ensured = ensure_history_index_under_io_lock(state); !ensured.ok()) return std::move(ensured).take_failure();
  // Just the defaults are filled in here. A given limit such as 500 is handed on as it is, and the
  // search applies its own range.
  auto page = archive::timeline_archive_search_files(state, trim_unicode_whitespace(query),
                                                     limit.value_or(kFileSearchDefault), offset.value_or(0));
  if (!page.ok()) return failure(io_error_code(page.error()));
  return std::move(page).value();
}

Result<std::vector<history::LocalHistoryVersionRow>> list_adobe_autorecover_orphan_versions(
    AppState& state, std::optional<uint32_t> limit) {
  // Here the range is applied before the scan, unlike in the two functions above, which pass a
  // given limit through.
  const uint32_t wanted = bounded_limit(limit, kOrphansDefault, history::kAutoRecoverOrphanListingMax);
  if (auto ensured = ensure_history_index_under_io_lock(state); !ensured.ok()) return std::move(ensured).take_failure();
  auto rows = history::list_adobe_autorecover_orphan_versions(state.root, wanted);
  if (!rows.ok()) return failure(io_error_code(rows.error()));
  return std::move(rows).value();
}

}  // namespace kelvo::history_commands
