/*
 * Copies archive results into the reply records the commands send, and holds the limit bound and
 * index ensure they share. Rows are neither sorted nor dropped here, so a reply's order is the
 * archive query's order.
 */
#include "history_commands/reads/archive_command_replies.h"

#include <algorithm>

#include "core/command_frame.h"
#include "history/index/history_index_file.h"

namespace kelvo::history_commands {

std::vector<PeriodRollupReply> period_rollup_replies(const archive::PeriodRollupRows& rows) {
  std::vector<PeriodRollupReply> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // Filled by position: the two counts share a type, so swapping them would still compile.
    out.push_back({row.key, row.counts.version_count, row.counts.annotated_count, row.counts.min_ts,
                   row.counts.max_ts});
  }
  return out;
}

std::vector<YearRollupReply> year_rollup_replies(const archive::PeriodRollupRows& rows) {
  std::vector<YearRollupReply> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back({row.key, row.counts.version_count, row.counts.annotated_count, row.counts.min_ts,
                   row.counts.max_ts});
  }
  return out;
}

ArchiveRebuildReply archive_rebuild_reply(const archive::ArchiveRebuildResult& result) {
  return {result.files_scanned, result.versions_indexed, result.annotated_count, result.partial};
}

uint32_t bounded_limit(std::optional<uint32_t> limit, uint32_t absent, uint32_t largest) {
  // With absent 100 and largest 500, no limit gives 100, 0 gives 1 and 900 gives 500. `largest`
  // must be at least 1, as std::clamp requires.
  return std::clamp<uint32_t>(limit.value_or(absent), 1, largest);
}

Status ensure_history_index_under_io_lock(AppState& state) {
  return ensure_under_io_lock(state, {history::history_index_ensure});
}

}  // namespace kelvo::history_commands
