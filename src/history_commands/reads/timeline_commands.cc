/*
 * Serves five read commands on the timeline archive that share one pattern: check or trim the
 * arguments, take the I/O lock, query the archive, and turn an I/O error into an error code. Four
 * of them ensure the history index in a locked step and query afterwards; the period bucket
 * listing instead keeps a command frame open around its query. The two per-file commands check
 * drive and file name first, so a bad argument fails before the lock is touched. Period rows pass
 * through one shared conversion.
 */
#include "history_commands/reads/timeline_commands.h"

#include <utility>

#include "archive/archive_version_queries.h"
#include "archive/period_tree_queries.h"
#include "base/utf8.h"
#include "core/argument_checks.h"
#include "core/command_frame.h"
#include "history_commands/history_command_support.h"

namespace kelvo::history_commands {

namespace {

// Serves as both the default and the largest count, so a caller can only ask for fewer versions.
constexpr uint32_t kFileVersionsLimit = 2000;
constexpr uint32_t kMilestonesDefault = 200;
constexpr uint32_t kMilestonesLargest = 200;
constexpr uint32_t kAllMilestonesDefault = 500;
constexpr uint32_t kAllMilestonesLargest = 2000;

// Maps the query's failure and converts its rows in one place, so both period commands report the
// same codes and the same row shape.
Result<std::vector<PeriodRollupReply>> period_replies(IoResult<archive::PeriodRollupRows> rows) {
  if (!rows.ok()) return failure(io_error_code(rows.error()));
  return period_rollup_replies(*rows);
}

}  // namespace

Result<std::vector<PeriodRollupReply>> timeline_list_period_buckets(AppState& state, std::string scope,
                                                                    std::optional<std::string> parent_key) {
  auto frame = CommandFrame::enter(state);
  if (!frame.ok()) return std::move(frame).take_failure();
  auto rows = archive::timeline_archive_list_periods(state, parent_key, trim_unicode_whitespace(scope));
  // The frame finishes before the rows are looked at, so this line runs for a failed query too.
  frame->finish();
  return period_replies(std::move(rows));
}

Result<std::vector<PeriodRollupReply>> archive_catalog_list_periods(AppState& state, std::string scope,
                                                                    std::optional<std::string> parent_key) {
  if (auto ensured = ensure_history_index_under_io_lock(state); !ensured.ok()) {
    return std::move(ensured).take_failure();
  }
  return period_replies(archive::timeline_archive_list_periods(state, parent_key, trim_unicode_whitespace(scope)));
}

Result<std::vector<history::LocalHistoryVersionRow>> timeline_list_file_versions(AppState& state,
                                                                                 std::string drive_id,
                                                                                 std::string file_name,
                                                                                 std::optional<uint32_t> limit) {
  auto file = validate_drive_file_key(drive_id, file_name);
  if (!file.ok()) return std::move(file).take_failure();
  if (auto ensured = ensure_history_index_under_io_lock(state); !ensured.ok()) {
    return std::move(ensured).take_failure();
  }
  return with_error_code(archive::timeline_archive_list_file_versions(
      state, file->first, file->second, bounded_limit(limit, kFileVersionsLimit, kFileVersionsLimit)));
}

Result<std::vector<history::LocalHistoryVersionRow>> timeline_list_milestones(AppState& state, std::string drive_id,
                                                                              std::string file_name,
                                                                              std::optional<uint32_t> offset,
                                                                              std::optional<uint32_t> limit) {
  auto file = validate_drive_file_key(drive_id, file_name);
  if (!file.ok()) return std::move(file).take_failure();
  if (auto ensured = ensure_history_index_under_io_lock(state); !ensured.ok()) {
    return std::move(ensured).take_failure();
  }
  // The archive takes the limit before the offset, the reverse of this command's parameters; both
  // are plain numbers, so a swap could go unnoticed. An absent limit gives 200, and 900 is cut to
  // 200.
  return with_error_code(archive::timeline_archive_list_milestones(state, file->first, file->second,
                                                         bounded_limit(limit, kMilestonesDefault, kMilestonesLargest),
                                                         offset.value_or(0)));
}

Result<std::vector<history::LocalHistoryVersionRow>> timeline_list_milestones_all(AppState& state,
                                                                                  std::optional<std::string> drive_id,
                                                                                  std::optional<uint32_t> offset,
                                                                                  std::optional<uint32_t> limit) {
  if (auto ensured = ensure_history_index_under_io_lock(state); !ensured.ok()) {
    return std::move(ensured).take_failure();
  }
  // The trimmed text is copied into a string because `value_or` yields a temporary that is gone
  // after this line, and a view into it would dangle. An absent drive becomes blank, which stands
  // for all drives.
  const std::string drive(trim_unicode_whitespace(drive_id.value_or("")));
  return with_error_code(archive::timeline_archive_list_milestones_all(
      state, drive, bounded_limit(limit, kAllMilestonesDefault, kAllMilestonesLargest), offset.value_or(0)));
}

}  // namespace kelvo::history_commands
