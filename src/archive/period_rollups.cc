/*
 * Keeps the stored per-period counters in step with the versions. A change to one version is
 * turned into a year, a month, a day and an hour key, and each key gets a small SQL step that
 * adds, removes or restates its row. The unguarded functions run those steps one after another and
 * stop at the first failure, which can leave some periods changed, so they rely on a surrounding
 * savepoint to undo the rest. The public bump and move open that savepoint themselves; the full
 * recount opens one around all its bumps.
 */
#include <array>
#include <limits>

#include "archive/archive_records.h"
#include "archive/archive_writers.h"
#include "archive/archive_transaction.h"
#include "archive/period_keys.h"
#include "archive/sqlite_statement.h"

namespace kelvo::archive {

namespace {

// ?3 is the annotated flag as 0 or 1, so it serves both as the first count of a new row and as the
// amount added to an existing one. ?4 fills both ends of a new row's time range.
constexpr const char* kRollupAddSql =
    "INSERT INTO timeline_period_rollups(period_kind, period_key, version_count, annotated_count, min_ts, max_ts) "
    "VALUES (?1, ?2, 1, ?3, ?4, ?4) ON CONFLICT(period_kind, period_key) DO UPDATE SET "
    "version_count = version_count + 1, annotated_count = annotated_count + ?3, "
    "min_ts = MIN(min_ts, ?4), max_ts = MAX(max_ts, ?4)";
// Counters never go below 0, whatever a row held.
constexpr const char* kRollupRemoveSql =
    "UPDATE timeline_period_rollups SET version_count = MAX(version_count - 1, 0), "
    "annotated_count = MAX(annotated_count - ?3, 0) WHERE period_kind = ?1 AND period_key = ?2";
// Must run after the lowering statement, since it tests the count that statement leaves behind.
constexpr const char* kRollupDropEmptySql =
    "DELETE FROM timeline_period_rollups WHERE period_kind = ?1 AND period_key = ?2 AND version_count <= 0";
// A version that stays in its period: only its annotated state changes (a missing row,
// should one be missing, is made for it).
constexpr const char* kRollupRestateSql =
    "INSERT INTO timeline_period_rollups(period_kind, period_key, version_count, annotated_count, min_ts, max_ts) "
    "VALUES (?1, ?2, 1, ?3, ?4, ?4) ON CONFLICT(period_kind, period_key) DO UPDATE SET "
    "annotated_count = MAX(annotated_count + ?5, 0), min_ts = MIN(min_ts, ?4), max_ts = MAX(max_ts, ?4)";

using KindKeys = std::array<std::pair<std::string_view, std::string>, 4>;

// The order year, month, day, hour is fixed, so the same index in two results names the same kind;
// the move compares old and new keys by index.
KindKeys by_kind(PeriodKeys keys) {
  return {{{kPeriodKindYear, std::move(keys.year)},
           {kPeriodKindMonth, std::move(keys.month)},
           {kPeriodKindDay, std::move(keys.day)},
           {kPeriodKindHour, std::move(keys.hour)}}};
}

// SQLite integers are signed 64-bit, so a larger time is held at the int64 maximum instead of
// wrapping to a negative one.
int64_t as_time_value(uint64_t timestamp_ms) {
  return timestamp_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(timestamp_ms);
}

// Takes the connection's kept statement of `sql`, binds ?1 kind and ?2 key, lets `bind` add the rest, runs it.
template <class Bind>
IoStatus run_rollup(ArchiveConnection& conn, const char* sql, std::string_view kind, std::string_view key,
                    Bind&& bind) {
  auto stmt = conn.statement(sql);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  (*stmt)->bind_text(1, kind).bind_text(2, key);
  bind(**stmt);
  return (*stmt)->run();
}

IoStatus add_one(ArchiveConnection& conn, std::string_view kind, std::string_view key, RollupEntry entry) {
  return run_rollup(conn, kRollupAddSql, kind, key, [&](SqliteStatement& stmt) {
    stmt.bind_bool(3, entry.annotated).bind_int64(4, as_time_value(entry.timestamp_ms));
  });
}

// Only the counters are lowered: min_ts and max_ts of a surviving row keep their values, even when
// the removed version was the one that set them. With no such row, both statements change nothing
// and still succeed.
IoStatus remove_one(ArchiveConnection& conn, std::string_view kind, std::string_view key, RollupEntry entry) {
  auto lowered =
      run_rollup(conn, kRollupRemoveSql, kind, key, [&](SqliteStatement& stmt) { stmt.bind_bool(3, entry.annotated); });
  if (!lowered.ok()) return lowered;
  return run_rollup(conn, kRollupDropEmptySql, kind, key, [](SqliteStatement&) {});
}

// ?5 is the change of the annotated counter, -1, 0 or 1: a version going from annotated to plain
// gives 0 - 1 = -1, so a count of 3 becomes 2. ?3 is used only when the row has to be created.
IoStatus restate_one(ArchiveConnection& conn, std::string_view kind, std::string_view key, RollupEntry before,
                     RollupEntry after) {
  return run_rollup(conn, kRollupRestateSql, kind, key, [&](SqliteStatement& stmt) {
    stmt.bind_bool(3, after.annotated)
        .bind_int64(4, as_time_value(after.timestamp_ms))
        .bind_int64(5, int64_t(after.annotated) - int64_t(before.annotated));
  });
}

}  // namespace

namespace detail {

IoStatus bump_rollups_unguarded(ArchiveConnection& conn, uint64_t timestamp_ms, bool annotated, int32_t direction) {
  auto keys = timeline_period_keys(as_time_value(timestamp_ms));
  if (!keys) return {};
  const RollupEntry entry{timestamp_ms, annotated};
  for (const auto& [kind, key] : by_kind(std::move(*keys))) {
    auto done = direction >= 1 ? add_one(conn, kind, key, entry) : remove_one(conn, kind, key, entry);
    if (!done.ok()) return done;
  }
  return {};
}

IoStatus move_rollups_unguarded(ArchiveConnection& conn, RollupEntry before, RollupEntry after) {
  if (before == after) return {};
  auto old_keys = timeline_period_keys(as_time_value(before.timestamp_ms));
  auto new_keys = timeline_period_keys(as_time_value(after.timestamp_ms));
  {
    std::optional<KindKeys> olds, news;
    if (old_keys) olds = by_kind(std::move(*old_keys));
    if (new_keys) news = by_kind(std::move(*new_keys));
    for (size_t i = 0; i < 4; ++i) {
      IoStatus done;
      // Moving a version from 2025-03-09T07 to 2025-03-09T09 restates the year, month and day
      // rows, then removes it from hour T07 and adds it to T09. When only one of the two times has
      // keys, the branch below does just the removal or just the addition.
      if (olds && news && (*olds)[i].second == (*news)[i].second) {
        done = restate_one(conn, (*news)[i].first, (*news)[i].second, before, after);
      } else {
        if (olds) done = remove_one(conn, (*olds)[i].first, (*olds)[i].second, before);
        if (done.ok() && news) done = add_one(conn, (*news)[i].first, (*news)[i].second, after);
      }
      if (!done.ok()) return done;
    }
    return {};
  }
}

}  // namespace detail

IoStatus timeline_archive_bump_rollups(ArchiveConnection& conn, uint64_t timestamp_ms, bool annotated,
                                       int32_t direction) {
  return in_archive_savepoint(conn, "timeline_rollup_bump", [&]() {
    return detail::bump_rollups_unguarded(conn, timestamp_ms, annotated, direction);
  });
}

IoStatus timeline_archive_move_rollups(ArchiveConnection& conn, RollupEntry before, RollupEntry after) {
  // Tested here as well so that an unchanged version does not open a savepoint.
  if (before == after) return {};
  return in_archive_savepoint(conn, "timeline_rollup_move",
                              [&]() { return detail::move_rollups_unguarded(conn, before, after); });
}

IoStatus timeline_archive_rollups_by_shown_time(ArchiveConnection& conn) {
  {
    auto done = SqliteStatement::prepare(conn.handle(), "SELECT 1 FROM timeline_meta WHERE key = ?1");
    if (!done.ok()) return std::move(done).take_failure();
    done->bind_text(1, kRollupsByShownTimeKey);
    auto row = done->step();
    if (!row.ok()) return std::move(row).take_failure();
    if (*row) return {};
  }
  return in_archive_savepoint(conn, "timeline_rollups_by_shown_time", [&]() -> IoStatus {
    // The bumps below add to whatever rows exist, so old rows left in place would be counted
    // twice.
    if (auto cleared = sqlite_exec(conn.handle(), "DELETE FROM timeline_period_rollups"); !cleared.ok()) return cleared;
    const std::string rows_sql = std::string("SELECT ") + kShownTimeColumnSql +
                                 ", pinned, note, tags_json FROM timeline_versions";
    auto rows = SqliteStatement::prepare(conn.handle(), rows_sql);
    if (!rows.ok()) return std::move(rows).take_failure();
    for (;;) {
      auto row = rows->step();
      if (!row.ok()) return std::move(row).take_failure();
      if (!*row) break;
      const int64_t shown = rows->column_int64(0);
      const bool annotated =
          archive_version_annotated(rows->column_int64(1) != 0, rows->column_text(2), rows->column_text(3));
      // A negative time is set to 0 before the cast; cast directly, it would become a huge
      // unsigned number, be held at the int64 maximum and get no keys, leaving the version
      // uncounted.
      if (auto bumped = detail::bump_rollups_unguarded(conn, shown < 0 ? 0 : static_cast<uint64_t>(shown), annotated, +1);
          !bumped.ok()) {
        return bumped;
      }
    }
    // Written only after the last version is counted. The check at the top looks for the key
    // alone, not its value.
    auto mark = SqliteStatement::prepare(conn.handle(), "INSERT OR REPLACE INTO timeline_meta(key, value) VALUES(?1, '1')");
    if (!mark.ok()) return std::move(mark).take_failure();
    mark->bind_text(1, kRollupsByShownTimeKey);
    return mark->run();
  });
}

}  // namespace kelvo::archive
