// What the timeline archive's commands answer beyond the archive's own records: the
// period rows (keyed "key", or "year" in the year list), the rebuild's counters; and
// the steps they share: the bound every listing applies to its "limit", the ensure of
// the history index under the I/O lock, and a store failure as its code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <utility>

#include "archive/catalog_rebuild.h"
#include "archive/period_tree_queries.h"
#include "base/io_error.h"
#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::history_commands {

// One period bucket as the pages show it.
struct PeriodRollupReply {
  std::string key;
  uint32_t version_count = 0;
  uint32_t annotated_count = 0;
  uint64_t min_ts = 0;
  uint64_t max_ts = 0;
};

// One year of the year list: the same bucket with the key written as "year".
struct YearRollupReply {
  std::string year;
  uint32_t version_count = 0;
  uint32_t annotated_count = 0;
  uint64_t min_ts = 0;
  uint64_t max_ts = 0;
};

// The counters of a rebuild as the overview shows them.
struct ArchiveRebuildReply {
  uint32_t files_scanned = 0;
  uint32_t versions_indexed = 0;
  uint32_t annotated_count = 0;
  bool partial = false;
};

// The rows in their order.
std::vector<PeriodRollupReply> period_rollup_replies(const archive::PeriodRollupRows& rows);
std::vector<YearRollupReply> year_rollup_replies(const archive::PeriodRollupRows& rows);
ArchiveRebuildReply archive_rebuild_reply(const archive::ArchiveRebuildResult& result);

// A listing's limit: `absent` when none was sent, then 0 counts as 1 and anything above
// `largest` as `largest`.
uint32_t bounded_limit(std::optional<uint32_t> limit, uint32_t absent, uint32_t largest);

// Takes the I/O lock, ensures the history index (which takes the index lock for its
// write) and releases the lock. "io_error" for a broken lock, else the ensure's code.
Status ensure_history_index_under_io_lock(AppState& state);

// The value, or the failure's code (io_error_code).
template <class T>
Result<T> with_error_code(IoResult<T> result) {
  if (!result.ok()) return failure(io_error_code(result.error()));
  return std::move(result).value();
}

}  // namespace kelvo::history_commands

namespace kelvo::kit {

template <>
struct RecordSpec<history_commands::PeriodRollupReply> {
  using R = history_commands::PeriodRollupReply;
  static constexpr std::string_view name = "PeriodRollup";
  static constexpr auto fields = std::tuple{
      field("key", &R::key),
      field("versionCount", &R::version_count),
      field("annotatedCount", &R::annotated_count),
      field("minTs", &R::min_ts),
      field("maxTs", &R::max_ts),
  };
};

template <>
struct RecordSpec<history_commands::YearRollupReply> {
  using R = history_commands::YearRollupReply;
  static constexpr std::string_view name = "YearRollup";
  static constexpr auto fields = std::tuple{
      field("year", &R::year),
      field("versionCount", &R::version_count),
      field("annotatedCount", &R::annotated_count),
      field("minTs", &R::min_ts),
      field("maxTs", &R::max_ts),
  };
};

template <>
struct RecordSpec<history_commands::ArchiveRebuildReply> {
  using R = history_commands::ArchiveRebuildReply;
  static constexpr std::string_view name = "ArchiveRebuildResult";
  static constexpr auto fields = std::tuple{
      field("filesScanned", &R::files_scanned),
      field("versionsIndexed", &R::versions_indexed),
      field("annotatedCount", &R::annotated_count),
      field("partial", &R::partial),
  };
};

}  // namespace kelvo::kit
