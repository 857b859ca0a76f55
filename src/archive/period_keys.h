// Period keys in local time and the roll-up counters of the timeline archive.
//
// Every version belongs to one local year, month, day and hour, named by the keys
// YYYY, YYYY-MM, YYYY-MM-DD and YYYY-MM-DDTHH (zero-padded; keys of one kind sort as
// text, and a finer key begins with each coarser key that holds it). Local time is the
// operating system's zone through libc (localtime_r), the rules SQLite's 'localtime'
// follows; keys and ranges use the same rules.
//
// The roll-up row of a period (table timeline_period_rollups) counts its versions, how
// many of them are annotated (archive_version_annotated, archive/archive_writers.h),
// and the smallest and largest time added. A row exists only while it counts a
// version. Counters never go below 0, and a version whose time or annotated state
// changes moves its counts (timeline_archive_move_rollups), so the rows always equal a
// count of the versions table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/archive_database.h"
#include "base/io_error.h"

namespace kelvo::archive {

struct PeriodKeys {
  std::string year;   // 2025
  std::string month;  // 2025-03
  std::string day;    // 2025-03-09
  std::string hour;   // 2025-03-09T07

  bool operator==(const PeriodKeys&) const = default;
};

// An inclusive range of instants, ms since the Unix epoch.
struct TimeRangeMs {
  int64_t start_ms = 0;
  int64_t end_ms = 0;

  bool operator==(const TimeRangeMs&) const = default;
};

// The four keys of an instant in local time (seconds rounded toward negative infinity,
// so -1 ms is the last second before the epoch). None when its UTC date lies outside
// the years -262144 to 262143.
std::optional<PeriodKeys> timeline_period_keys(int64_t timestamp_ms);

// A day key (trimmed; year, month and day split at "-", each decimal with an optional
// leading "+") to its instants: from the day's first instant to the last millisecond
// before the next day's first instant. The first instant is local midnight, the
// earlier one when midnight occurs twice, and the first valid instant after the gap
// when midnight does not exist (a change of offset at midnight). None for a text that
// is not a key or a date that does not exist (2025-02-29).
std::optional<TimeRangeMs> parse_day_key_range(std::string_view day_key);

// An hour key (trimmed; at least 13 bytes, "T" at index 10, hour below 24, an optional
// "+") to the fixed 60-minute interval of hour k after the day's first instant, cut at
// the day's end. None when invalid.
std::optional<TimeRangeMs> parse_hour_key_range(std::string_view hour_key);

// A scope "<kind>:<key>" (the key trimmed) to its range: kinds "year" (4-byte key),
// "month" (7-byte key YYYY-MM), "day" and "hour". A year or month runs from the first
// instant of its first day to 1 ms before the first instant of the next (never below 0).
// None without a ":", for another kind ("decade" included) or an invalid key.
std::optional<TimeRangeMs> period_key_range(std::string_view scope);

// A local calendar date with its weekday (0 for Monday to 6 for Sunday).
struct LocalCalendarDate {
  int64_t year = 0;
  int64_t month = 0;  // 1..12
  int64_t day = 0;    // 1..31
  int weekday = 0;

  bool operator==(const LocalCalendarDate&) const = default;
};

// The local date of an instant (ms, rounded toward negative infinity to seconds); none
// when libc cannot convert it.
std::optional<LocalCalendarDate> local_date_of(int64_t timestamp_ms);

// The instant (ms) at which the local clock shows the given date and time; the earlier
// one when that clock time occurs twice, none when the date is invalid (month outside
// 1..12, a day the month lacks), a field is out of range, or the zone skips that time.
std::optional<int64_t> local_clock_instant_ms(int64_t year, int64_t month, int64_t day, int hour, int minute,
                                              int second);

// The number of days of a month of the proleptic Gregorian calendar; 0 for a month
// outside 1..12.
int64_t days_in_calendar_month(int64_t year, int64_t month);

// The roll-up state of one version: its time (negative counts as 0) and its flag.
struct RollupEntry {
  uint64_t timestamp_ms = 0;
  bool annotated = false;

  bool operator==(const RollupEntry&) const = default;
};

// Adds one version to its four periods (direction >= 1), creating rows and widening
// min_ts/max_ts; or removes one (direction <= 0): both counters lowered, floored at 0,
// and a row that counts no version any more deleted. A time without keys changes
// nothing and succeeds. All four periods or none (a savepoint); the database error.
// The caller holds the archive lock.
IoStatus timeline_archive_bump_rollups(ArchiveConnection& conn, uint64_t timestamp_ms, bool annotated,
                                       int32_t direction);

// Moves a known version's counts from `before` to `after`: for a period both fall in,
// only the annotated counter changes (and min/max widen to the new time); for the
// others, -1 from the old period and +1 to the new. Nothing when equal. All or nothing.
IoStatus timeline_archive_move_rollups(ArchiveConnection& conn, RollupEntry before, RollupEntry after);

// Brings an archive's roll-ups over to the versions' shown times once: when
// timeline_meta lacks kRollupsByShownTimeKey, every roll-up row is counted again from
// the version rows and the key is set, in one savepoint (an open killed halfway leaves
// the old rows and no key, so the next open does it again). Else nothing is read.
IoStatus timeline_archive_rollups_by_shown_time(ArchiveConnection& conn);

namespace detail {
// The two above without a savepoint of their own, for a writer whose own savepoint or
// transaction covers them and which fails as a whole when they fail.
IoStatus bump_rollups_unguarded(ArchiveConnection& conn, uint64_t timestamp_ms, bool annotated, int32_t direction);
IoStatus move_rollups_unguarded(ArchiveConnection& conn, RollupEntry before, RollupEntry after);
}  // namespace detail

}  // namespace kelvo::archive
