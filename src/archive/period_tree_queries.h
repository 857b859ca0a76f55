// The timeline view's tree of periods: decades, years, months, days and hours with
// their version counts, annotated counts and first and last times, read from the
// roll-up rows (archive/period_keys.h); and the seed lists of the level-of-detail
// overview, which hold every kind at once, one of them computed from the versions
// that pass the search panel's filter.
//
// The data-root operations take the archive lock and a connection once and run all
// their reads on it, so each list is one consistent snapshot. None replays the pending
// ledger. A failed lock, connection, statement or row fails the whole list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_database.h"
#include "archive/archive_query_params.h"
#include "archive/archive_records.h"
#include "base/io_error.h"
#include "core/app_state.h"

namespace kelvo::archive {

// Decades are computed, never stored; their rows carry this kind.
inline constexpr std::string_view kPeriodKindDecade = "decade";

using PeriodRollupRows = std::vector<PeriodRollupRow>;

// The roll-up rows of `kind`, key descending; only those whose key is LIKE `pattern`
// when given. The caller holds the archive lock.
IoResult<PeriodRollupRows> timeline_archive_read_rollups(ArchiveConnection& conn, std::string_view kind,
                                                         const std::optional<std::string>& pattern);

// The decades of the year rows, key descending: key the decade's first year (4 digits,
// a key that is not a number counts as year 0), counts added (saturating), minTs the
// smallest non-zero minTs, maxTs the largest. The caller holds the archive lock.
IoResult<PeriodRollupRows> timeline_archive_decade_buckets(ArchiveConnection& conn);

// The periods of `scope` ("decade", "year", "month", "day", "hour"; matched exactly)
// under `parent_key` (trimmed; none counts as empty): months and days by the parent
// followed by "-", hours by the parent followed by "T", every row of the kind for an
// empty parent; years and decades ignore the parent. Another scope lists the rows of
// that kind, in practice nothing. The parent is a LIKE pattern ("%" and "_" match).
IoResult<PeriodRollupRows> timeline_archive_list_periods(const AppState& state,
                                                         const std::optional<std::string>& parent_key,
                                                         std::string_view scope);

// Every year row, key descending.
IoResult<PeriodRollupRows> timeline_archive_list_years(const AppState& state);

// Every roll-up row: years, then months, days and hours, each key descending.
IoResult<PeriodRollupRows> timeline_archive_list_lod_seeds(const AppState& state);

// The years, months, days and hours (in that order, each key descending) of the
// versions passing the filter of `params` (archive/archive_filter.h), counted from the
// versions with the database's own local time; annotatedCount repeats versionCount.
// The params' offset and limit play no part.
IoResult<PeriodRollupRows> timeline_archive_list_lod_seeds_filtered(const AppState& state,
                                                                    const ArchiveCatalogQueryParams& params);

// Compact JSON arrays of {"key","versionCount","annotatedCount","minTs","maxTs"}, and
// the same with "year" in place of "key"; "[]" when empty.
std::string serialize_period_rollup_list(const PeriodRollupRows& rows);
std::string serialize_year_rollup_list(const PeriodRollupRows& rows);

}  // namespace kelvo::archive
