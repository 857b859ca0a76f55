/*
 * Copies SQLite columns by position into plain row structs, so each reader depends on the order of
 * its select list in the header: a column added or moved there needs the same change here. Neither
 * reader steps the statement, so the caller must already have it on a row.
 */
#include "archive/archive_records.h"

#include <algorithm>
#include <limits>

namespace kelvo::archive {

ArchiveVersionRow read_archive_version_row(const SqliteStatement& stmt) {
  ArchiveVersionRow row;
  row.version_id = stmt.column_text(0);
  row.drive_id = stmt.column_text(1);
  row.file_name = stmt.column_text(2);
  row.ts_ms = stmt.column_int64(3);
  row.size_bytes = stmt.column_int64(4);
  row.thumb_rel = stmt.column_text(5);
  row.snapshot_rel = stmt.column_text(6);
  row.reason = stmt.column_text(7);
  row.reason_label = stmt.column_text(8);
  row.note = stmt.column_text(9);
  row.tags_json = stmt.column_text(10);
  row.cloud_version_id = stmt.column_optional_text(11);
  // The flags are read as integers; any nonzero value counts as true.
  row.pinned = stmt.column_int64(12) != 0;
  row.summary = stmt.column_optional_text(13);
  row.is_milestone = stmt.column_int64(14) != 0;
  row.milestone_title = stmt.column_optional_text(15);
  row.risk_detail = stmt.column_optional_text(16);
  row.source = stmt.column_optional_text(17);
  row.storage_pool_id = stmt.column_optional_text(18);
  row.branch_id = stmt.column_optional_text(19);
  row.stable_file_id = stmt.column_optional_text(20);
  row.drive_name = stmt.column_optional_text(21);
  row.saved_ms = stmt.column_int64(22);
  return row;
}

namespace {
// Clamped because a bare cast would wrap: 4294967296 would become 0, while here it becomes
// 4294967295.
uint32_t rollup_count_of(int64_t value) {
  if (value <= 0) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(value, std::numeric_limits<uint32_t>::max()));
}
// A direct cast of -1 would give 18446744073709551615, the largest possible time; it reads as 0
// instead.
uint64_t rollup_time_of(int64_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }
}  // namespace

PeriodRollupRow read_period_rollup_row(const SqliteStatement& stmt) {
  PeriodRollupRow row;
  row.kind = stmt.column_text(0);
  row.key = stmt.column_text(1);
  row.counts.version_count = rollup_count_of(stmt.column_int64(2));
  row.counts.annotated_count = rollup_count_of(stmt.column_int64(3));
  row.counts.min_ts = rollup_time_of(stmt.column_int64(4));
  row.counts.max_ts = rollup_time_of(stmt.column_int64(5));
  return row;
}

}  // namespace kelvo::archive
