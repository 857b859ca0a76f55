// The read side of the timeline archive for versions: the paged search of the timeline
// view, the drill-down into a day or an hour, a file's version list, the milestone
// lists and whether the archive holds any version. Every list is newest first and made
// of the rows the interface shows (archive/archive_version_rows.h).
//
// Each query takes the archive lock and a connection (archive/archive_database.h) and
// holds them until its rows are mapped; a failed lock, connection, statement or row
// fails the whole query with that error (the database's text), never a partial list.
// A query that finds the archive damaged repairs it (archive_repair.h: set aside,
// rebuilt from the history documents) and runs once more.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "archive/archive_database.h"
#include "archive/archive_query_params.h"
#include "archive/period_keys.h"
#include "base/io_error.h"
#include "base/record_kit/fields.h"
#include "core/app_state.h"
#include "history/records/history_command_records.h"
#include "history/records/local_history_version.h"

namespace kelvo::archive {

using VersionRows = std::vector<history::LocalHistoryVersionRow>;

// The largest page of the paged search, and the most rows of a day or hour drill-down.
inline constexpr uint32_t kArchiveQueryMaxLimit = 500;
inline constexpr uint32_t kArchiveDrillMaxRows = 500;

// One page of the paged search. total is offset + the rows returned, plus 1 when more
// exist (saturating at 2^32 - 1); limit is the one used after clamping. partial: the
// archive is known not to hold every version (timeline_archive_is_incomplete: a
// rebuild stopped by its budget, or a damaged archive replaced without a rebuild), so
// the page may lack versions the history documents hold; written only when true.
struct ArchiveQueryPage {
  VersionRows rows;
  uint32_t total = 0;
  uint32_t offset = 0;
  uint32_t limit = 0;
  bool has_more = false;
  bool partial = false;
};

// The page as compact JSON: {"rows":[...],"total":..,"offset":..,"limit":..,"hasMore":..},
// with "partial":true after them when it is.
std::string serialize_archive_query_page(const ArchiveQueryPage& page);

// The paged search: replays the pending-sync ledger first (before the lock), then the
// versions passing the filter of `params` from its offset, at most its limit (0 counts
// as 1, above 500 as 500); one row beyond the page tells whether more exist; then
// whether the archive is incomplete (partial; also when that cannot be read).
IoResult<ArchiveQueryPage> timeline_archive_query_page(const AppState& state, const ArchiveCatalogQueryParams& params);

// How the search finds the versions of a full-text query, newest first (ties by
// version id). Every way returns the same rows; they differ in speed only:
// - fetch_matches: every matching version by its rowid (the full-text row shares its
//   version row's rowid), then sorted: fast while few versions match;
// - walk_with_hit_set: the rowids of every match gathered first, then the versions in
//   time order, each tested against them, up to the page's end;
// - walk_probing: the versions in time order, each tested by the full-text index
//   itself: fast when most versions match, as then few are walked;
// - automatic: counts the matches (up to a bound) and takes the fitting one.
enum class TextMatchPlan { automatic, fetch_matches, walk_with_hit_set, walk_probing };

// The versions passing the filter of `params`, `limit` and `offset` used as given (the
// params' own offset and limit are not read); a full-text query is found by `plan`.
// Without full-text words, note or tag filters, the page's versions are picked on the
// time index alone (the rows before the offset are never read), in the order the
// plain statement gives them: time descending, versions of one time by rowid.
IoResult<VersionRows> timeline_archive_query_versions(const AppState& state, const ArchiveCatalogQueryParams& params,
                                                      uint32_t limit, uint32_t offset,
                                                      TextMatchPlan plan = TextMatchPlan::automatic);

// The newest 500 versions with a time in `range` (both ends included) that pass the
// filter of `params` when given. Does not replay the pending ledger.
IoResult<VersionRows> timeline_archive_versions_in_range(const AppState& state, TimeRangeMs range,
                                                         const ArchiveCatalogQueryParams* params);

// The drill-downs: the key (trimmed) to its range (archive/period_keys.h), then
// timeline_archive_versions_in_range. An invalid key fails with kind invalid_input and
// the message "invalid day key" / "invalid hour key" before any query runs.
IoResult<VersionRows> timeline_archive_drill_day_versions(const AppState& state, std::string_view day_key,
                                                          const ArchiveCatalogQueryParams* params);
IoResult<VersionRows> timeline_archive_drill_hour_versions(const AppState& state, std::string_view hour_key,
                                                           const ArchiveCatalogQueryParams* params);

// One file's versions (drive id and file name matched exactly), at most `limit`.
IoResult<VersionRows> timeline_archive_list_file_versions(const AppState& state, std::string_view drive_id,
                                                          std::string_view file_name, uint32_t limit);

// The same list as history versions holding only what a row holds (id, time, size,
// thumbnail and snapshot paths, reason and stored label, note, tags, cloud version id,
// pin, summary, milestone flag and title, risk detail, source, pool id, branch id,
// content hash when the row keeps one), for the history store's hook (history/hooks/archive_hooks.h).
IoResult<std::vector<history::LocalHistoryVersion>> timeline_archive_file_history_versions(
    const AppState& state, std::string_view drive_id, std::string_view file_name, uint32_t limit);

// One file's milestone-like versions: marked as milestones, with a non-blank milestone
// title, pinned, or manual backups.
IoResult<VersionRows> timeline_archive_list_milestones(const AppState& state, std::string_view drive_id,
                                                       std::string_view file_name, uint32_t limit, uint32_t offset);

// The versions with a non-blank milestone title across the archive, or across one
// drive when the trimmed `drive_id` is not empty (flags, pins and backups do not count).
IoResult<VersionRows> timeline_archive_list_milestones_all(const AppState& state, std::string_view drive_id,
                                                           uint32_t limit, uint32_t offset);

// True when the archive holds at least one version.
IoResult<bool> timeline_archive_count_versions(const AppState& state);

// The number of files of the archive that are not of a demo drive and have a version
// whose reason is not "live_guard": the protected files, however many the history
// index's recent items still name.
IoResult<uint64_t> timeline_archive_protected_file_count(const AppState& state);
// The same on an open connection (the caller's session, no repair): the statement's error.
IoResult<bool> timeline_archive_has_versions(ArchiveConnection& conn);

}  // namespace kelvo::archive

namespace kelvo::kit {

template <>
struct RecordSpec<archive::ArchiveQueryPage> {
  using R = archive::ArchiveQueryPage;
  static constexpr std::string_view name = "ArchiveQueryPage";
  static constexpr auto fields = std::tuple{
      field("rows", &R::rows),
      field("total", &R::total),
      field("offset", &R::offset),
      field("limit", &R::limit),
      field("hasMore", &R::has_more),
      field("partial", &R::partial).when_nonzero(),
  };
};

}  // namespace kelvo::kit
