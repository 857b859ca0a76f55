// The rows of the timeline archive as the program reads them back: a version's
// metadata row (the annotation edits), the version row every version list reads (file
// columns joined), and a period's roll-up row. The writers take the history records
// (history::LocalHistory, history::LocalHistoryVersion) and write these columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/sqlite_statement.h"
#include "base/io_error.h"
#include "history/records/archive_activity_catalog.h"

namespace kelvo::archive {

// The period kinds of the roll-ups, coarsest first, as stored in period_kind.
inline constexpr std::string_view kPeriodKindYear = "year";
inline constexpr std::string_view kPeriodKindMonth = "month";
inline constexpr std::string_view kPeriodKindDay = "day";
inline constexpr std::string_view kPeriodKindHour = "hour";

// One version's row with its file's keys, as the annotation edits read it
// (timeline_archive_read_meta_row, archive/archive_writers.h).
struct ArchiveMetaRow {
  std::string note;
  std::string tags_json;
  int64_t pinned = 0;
  int64_t ts_ms = 0;
  std::string reason;
  std::string reason_label;
  std::optional<std::string> summary;
  int64_t is_milestone = 0;
  std::optional<std::string> milestone_title;
  std::string snapshot_rel;
  int64_t size_bytes = 0;
  std::string thumb_rel;
  std::optional<std::string> risk_detail;
  std::optional<std::string> source;
  std::optional<std::string> branch_id;
  std::optional<std::string> cloud_version_id;
  std::optional<std::string> storage_pool_id;
  std::string drive_id;
  std::string file_name;
  int64_t saved_ms = 0;  // NULL: 0

  bool operator==(const ArchiveMetaRow&) const = default;
};

// The select list every version row query reads, columns 0 to 22 in the order of
// ArchiveVersionRow; append WHERE / ORDER BY / LIMIT with bound values.
inline constexpr const char* kArchiveVersionSelect =
    "SELECT v.version_id, f.drive_id, f.file_name, v.ts_ms, v.size_bytes, v.thumb_rel, v.snapshot_rel, "
    "v.reason, v.reason_label, v.note, v.tags_json, v.cloud_version_id, v.pinned, v.summary, v.is_milestone, "
    "v.milestone_title, v.risk_detail, v.source, v.storage_pool_id, v.branch_id, f.stable_file_id, f.drive_name, "
    "v.saved_ms "
    "FROM timeline_versions v JOIN timeline_files f ON f.file_id = v.file_id";

// One row of kArchiveVersionSelect, values as stored.
struct ArchiveVersionRow {
  std::string version_id;
  std::string drive_id;
  std::string file_name;
  int64_t ts_ms = 0;
  int64_t size_bytes = 0;
  std::string thumb_rel;
  std::string snapshot_rel;
  std::string reason;
  std::string reason_label;
  std::string note;
  std::string tags_json;
  std::optional<std::string> cloud_version_id;
  bool pinned = false;
  std::optional<std::string> summary;
  bool is_milestone = false;
  std::optional<std::string> milestone_title;
  std::optional<std::string> risk_detail;
  std::optional<std::string> source;
  std::optional<std::string> storage_pool_id;
  std::optional<std::string> branch_id;
  std::optional<std::string> stable_file_id;
  std::optional<std::string> drive_name;
  int64_t saved_ms = 0;  // when the file was saved; 0 (NULL): not kept with the row

  bool operator==(const ArchiveVersionRow&) const = default;
};

// Reads the current row of a statement over kArchiveVersionSelect (columns 0 to 22).
// Never fails: the columns are NOT NULL where the record is not optional.
ArchiveVersionRow read_archive_version_row(const SqliteStatement& stmt);

// One row of timeline_period_rollups.
struct PeriodRollupRow {
  std::string kind;  // kPeriodKind...
  std::string key;   // YYYY, YYYY-MM, YYYY-MM-DD or YYYY-MM-DDTHH
  history::PeriodRollup counts;  // the counts kept in 32 bits, times in 64 bits

  bool operator==(const PeriodRollupRow&) const = default;
};

// The select list of a roll-up row read (columns 0 to 5 as PeriodRollupRow).
inline constexpr const char* kPeriodRollupSelect =
    "SELECT period_kind, period_key, version_count, annotated_count, min_ts, max_ts FROM timeline_period_rollups";

// Reads the current row of a statement over kPeriodRollupSelect. Counts are read as
// 64-bit integers and kept in the 32-bit fields; negative values read as 0.
PeriodRollupRow read_period_rollup_row(const SqliteStatement& stmt);

}  // namespace kelvo::archive
