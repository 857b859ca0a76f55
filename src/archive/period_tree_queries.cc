#include "archive/period_tree_queries.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <utility>

#include "archive/archive_filter.h"
#include "archive/archive_repair.h"
#include "archive/sqlite_statement.h"
#include "base/record_kit/json_writer.h"
#include "base/utf8.h"

namespace kelvo::archive {

namespace {

constexpr const char* kRollupsOfKind =
    "SELECT period_key, version_count, annotated_count, min_ts, max_ts FROM timeline_period_rollups "
    "WHERE period_kind = ?1 ORDER BY period_key DESC";
constexpr const char* kRollupsOfKindLike =
    "SELECT period_key, version_count, annotated_count, min_ts, max_ts FROM timeline_period_rollups "
    "WHERE period_kind = ?1 AND period_key LIKE ?2 ORDER BY period_key DESC";
// The same with the keys also bounded to [?3, ?4): the range of the keys that start
// with the parent key, so the primary key reads only those (LIKE alone reads every key
// of the kind); LIKE still decides.
constexpr const char* kRollupsOfKindLikeInRange =
    "SELECT period_key, version_count, annotated_count, min_ts, max_ts FROM timeline_period_rollups "
    "WHERE period_kind = ?1 AND period_key LIKE ?2 AND period_key >= ?3 AND period_key < ?4 "
    "ORDER BY period_key DESC";
constexpr const char* kYearRollups =
    "SELECT period_key, version_count, annotated_count, min_ts, max_ts FROM timeline_period_rollups "
    "WHERE period_kind = 'year' ORDER BY period_key DESC";

constexpr std::array<std::string_view, 4> kRollupKinds = {kPeriodKindYear, kPeriodKindMonth, kPeriodKindDay,
                                                          kPeriodKindHour};

// The local-time bucket of a version, by the database's own 'localtime' conversion.
constexpr std::array<const char*, 4> kSeedBuckets = {
    "strftime('%Y', COALESCE(NULLIF(v.saved_ms, 0), v.ts_ms) / 1000, 'unixepoch', 'localtime')",
    "strftime('%Y-%m', COALESCE(NULLIF(v.saved_ms, 0), v.ts_ms) / 1000, 'unixepoch', 'localtime')",
    "strftime('%Y-%m-%d', COALESCE(NULLIF(v.saved_ms, 0), v.ts_ms) / 1000, 'unixepoch', 'localtime')",
    "strftime('%Y-%m-%dT%H', COALESCE(NULLIF(v.saved_ms, 0), v.ts_ms) / 1000, 'unixepoch', 'localtime')",
};

uint32_t count_of(int64_t value) {
  if (value < 0) return 0;
  return value > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(value);
}

uint64_t time_of(int64_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

// Reads every row of a statement whose columns are key, count, annotated count, min
// time, max time (`annotated_column` names the column of the annotated count).
IoResult<PeriodRollupRows> read_rollup_rows(SqliteStatement& stmt, std::string_view kind, int annotated_column) {
  PeriodRollupRows rows;
  for (;;) {
    auto more = stmt.step();
    if (!more.ok()) return std::move(more).take_failure();
    if (!*more) return rows;
    PeriodRollupRow row;
    row.kind = kind;
    auto key = stmt.column_text_strict(0);
    if (!key.ok()) return std::move(key).take_failure();
    row.key = std::move(*key);
    row.counts.version_count = count_of(stmt.column_int64(1));
    row.counts.annotated_count = count_of(stmt.column_int64(annotated_column));
    row.counts.min_ts = time_of(stmt.column_int64(annotated_column + 1));
    row.counts.max_ts = time_of(stmt.column_int64(annotated_column + 2));
    rows.push_back(std::move(row));
  }
}

int32_t decade_year_of(std::string_view key) {
  if (key.starts_with('+')) key.remove_prefix(1);
  int32_t year = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), year);
  if (ec != std::errc() || end != key.data() + key.size() || key.empty()) return 0;
  return year;
}

std::string decade_key(int32_t year) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04" PRId32, year / 10 * 10);
  return buf;
}

uint32_t add_counts(uint32_t a, uint32_t b) {
  const uint64_t sum = uint64_t{a} + b;
  return sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(sum);
}

// The keys starting with `parent` as a range [parent, parent with its last byte + 1),
// when every key LIKE `parent` + a separator + "%" matches starts with `parent`
// byte for byte: a parent of digits and hyphens only (no letter to fold, no wildcard).
std::optional<std::pair<std::string, std::string>> key_prefix_range(std::string_view parent) {
  if (parent.empty()) return std::nullopt;
  for (char c : parent) {
    if (!(c == '-' || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  std::string end(parent);
  end.back() = static_cast<char>(end.back() + 1);
  return std::pair<std::string, std::string>(std::string(parent), std::move(end));
}

// A row's place: its kind's rank in kRollupKinds and the first 16 bytes of its key as
// one big-endian number (zeros after a shorter key), so that comparing these compares
// the keys byte by byte as far as they reach without touching the rows.
struct SortedKey {
  unsigned __int128 prefix = 0;
  uint32_t rank = 0;
  uint32_t index = 0;
};

SortedKey sorted_key_of(const std::string& key, uint32_t rank, uint32_t index) {
  unsigned __int128 prefix = 0;
  for (size_t b = 0; b < 16; ++b) prefix = (prefix << 8) | (b < key.size() ? static_cast<unsigned char>(key[b]) : 0u);
  return SortedKey{prefix, rank, index};
}

// A damaged archive is repaired and `read` run once more (archive_repair.h).
template <class Read>
auto with_session(const AppState& state, Read&& read) -> IoResult<PeriodRollupRows> {
  return with_archive_repair(state, [&]() -> IoResult<PeriodRollupRows> {
    auto session = open_archive_session(state);
    if (!session.ok()) return std::move(session).take_failure();
    return read(session->conn);
  });
}

std::string serialize_rollups(const PeriodRollupRows& rows, std::string_view key_name) {
  std::string out;
  kit::JsonWriter w(out, kit::JsonStyle::compact);
  w.begin_array();
  for (const PeriodRollupRow& row : rows) {
    w.begin_object();
    w.key(key_name);
    w.string(row.key);
    w.key("versionCount");
    w.uint(row.counts.version_count);
    w.key("annotatedCount");
    w.uint(row.counts.annotated_count);
    w.key("minTs");
    w.uint(row.counts.min_ts);
    w.key("maxTs");
    w.uint(row.counts.max_ts);
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace

IoResult<PeriodRollupRows> timeline_archive_read_rollups(ArchiveConnection& conn, std::string_view kind,
                                                         const std::optional<std::string>& pattern) {
  auto stmt = SqliteStatement::prepare(conn.handle(), pattern ? kRollupsOfKindLike : kRollupsOfKind);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  stmt->bind_text(1, kind);
  if (pattern) stmt->bind_text(2, *pattern);
  return read_rollup_rows(*stmt, kind, 2);
}

IoResult<PeriodRollupRows> timeline_archive_decade_buckets(ArchiveConnection& conn) {
  auto years = timeline_archive_read_rollups(conn, kPeriodKindYear, std::nullopt);
  if (!years.ok()) return std::move(years).take_failure();
  std::map<std::string, history::PeriodRollup, std::greater<>> decades;
  for (const PeriodRollupRow& year : *years) {
    auto [it, inserted] = decades.try_emplace(decade_key(decade_year_of(year.key)), year.counts);
    if (inserted) continue;
    history::PeriodRollup& sum = it->second;
    sum.version_count = add_counts(sum.version_count, year.counts.version_count);
    sum.annotated_count = add_counts(sum.annotated_count, year.counts.annotated_count);
    if (sum.min_ts == 0 || sum.min_ts > year.counts.min_ts) sum.min_ts = year.counts.min_ts;
    sum.max_ts = std::max(sum.max_ts, year.counts.max_ts);
  }
  PeriodRollupRows rows;
  for (auto& [key, counts] : decades) rows.push_back({std::string(kPeriodKindDecade), key, counts});
  return rows;
}

IoResult<PeriodRollupRows> timeline_archive_list_periods(const AppState& state,
                                                         const std::optional<std::string>& parent_key,
                                                         std::string_view scope) {
  const std::string parent(parent_key ? trim_unicode_whitespace(*parent_key) : std::string_view());
  return with_session(state, [&](ArchiveConnection& conn) -> IoResult<PeriodRollupRows> {
    if (scope == kPeriodKindDecade) return timeline_archive_decade_buckets(conn);
    std::optional<std::string> pattern;
    if (!parent.empty()) {
      if (scope == kPeriodKindMonth || scope == kPeriodKindDay) pattern = parent + "-%";
      if (scope == kPeriodKindHour) pattern = parent + "T%";
    }
    auto range = pattern ? key_prefix_range(parent) : std::nullopt;
    if (!range) return timeline_archive_read_rollups(conn, scope, pattern);
    auto stmt = SqliteStatement::prepare(conn.handle(), kRollupsOfKindLikeInRange);
    if (!stmt.ok()) return std::move(stmt).take_failure();
    stmt->bind_text(1, scope).bind_text(2, *pattern).bind_text(3, range->first).bind_text(4, range->second);
    return read_rollup_rows(*stmt, scope, 2);
  });
}

IoResult<PeriodRollupRows> timeline_archive_list_years(const AppState& state) {
  return with_session(state, [&](ArchiveConnection& conn) -> IoResult<PeriodRollupRows> {
    auto stmt = SqliteStatement::prepare(conn.handle(), kYearRollups);
    if (!stmt.ok()) return std::move(stmt).take_failure();
    return read_rollup_rows(*stmt, kPeriodKindYear, 2);
  });
}

IoResult<PeriodRollupRows> timeline_archive_list_lod_seeds(const AppState& state) {
  return with_session(state, [&](ArchiveConnection& conn) -> IoResult<PeriodRollupRows> {
    // One pass over the table in its stored order, each page read once (by key, every
    // row would be a jump to another page), then each kind's rows by key descending,
    // as ORDER BY period_key DESC gives them: keys are unique within a kind and both
    // compare byte by byte.
    auto stmt = SqliteStatement::prepare(
        conn.handle(),
        "SELECT period_kind, period_key, version_count, annotated_count, min_ts, max_ts "
        "FROM timeline_period_rollups NOT INDEXED");
    if (!stmt.ok()) return std::move(stmt).take_failure();
    PeriodRollupRows all;
    std::vector<SortedKey> keys;
    // Room for every row at once (the largest rowid is at least their number): the
    // lists grow without being moved.
    if (auto last = SqliteStatement::prepare(conn.handle(), "SELECT MAX(rowid) FROM timeline_period_rollups");
        last.ok() && last->step().value_or(false)) {
      const int64_t rows = last->column_int64(0);
      if (rows > 0 && rows <= (int64_t{1} << 24)) {
        all.reserve(static_cast<size_t>(rows));
        keys.reserve(static_cast<size_t>(rows));
      }
    }
    for (;;) {
      auto more = stmt->step();
      if (!more.ok()) return std::move(more).take_failure();
      if (!*more) break;
      auto kind = stmt->column_text_strict(0);
      if (!kind.ok()) continue;  // no kind compares equal to a value of another type
      const auto at = std::find(kRollupKinds.begin(), kRollupKinds.end(), *kind);
      if (at == kRollupKinds.end()) continue;
      PeriodRollupRow row;
      row.kind = std::move(*kind);
      auto key = stmt->column_text_strict(1);
      if (!key.ok()) return std::move(key).take_failure();
      row.key = std::move(*key);
      row.counts.version_count = count_of(stmt->column_int64(2));
      row.counts.annotated_count = count_of(stmt->column_int64(3));
      row.counts.min_ts = time_of(stmt->column_int64(4));
      row.counts.max_ts = time_of(stmt->column_int64(5));
      keys.push_back(sorted_key_of(row.key, static_cast<uint32_t>(at - kRollupKinds.begin()),
                                   static_cast<uint32_t>(all.size())));
      all.push_back(std::move(row));
    }
    std::sort(keys.begin(), keys.end(), [&](const SortedKey& a, const SortedKey& b) {
      if (a.rank != b.rank) return a.rank < b.rank;
      if (a.prefix != b.prefix) return a.prefix > b.prefix;
      return all[a.index].key > all[b.index].key;
    });
    // The rows put in that order in place, one cycle of the permutation at a time.
    for (size_t start = 0; start < keys.size(); ++start) {
      if (keys[start].index == start || keys[start].index == UINT32_MAX) continue;
      PeriodRollupRow held = std::move(all[start]);
      size_t to = start;
      for (;;) {
        const size_t from = keys[to].index;
        keys[to].index = UINT32_MAX;
        if (from == start) {
          all[to] = std::move(held);
          break;
        }
        all[to] = std::move(all[from]);
        to = from;
      }
    }
    return all;
  });
}

IoResult<PeriodRollupRows> timeline_archive_list_lod_seeds_filtered(const AppState& state,
                                                                    const ArchiveCatalogQueryParams& params) {
  return with_session(state, [&](ArchiveConnection& conn) -> IoResult<PeriodRollupRows> {
    PeriodRollupRows all;
    for (size_t i = 0; i < kSeedBuckets.size(); ++i) {
      std::string sql = "SELECT ";
      sql += kSeedBuckets[i];
      sql += " AS period_key, COUNT(*) AS version_count, MIN(COALESCE(NULLIF(v.saved_ms, 0), v.ts_ms)) AS min_ts, "
             "MAX(COALESCE(NULLIF(v.saved_ms, 0), v.ts_ms)) AS max_ts FROM timeline_versions v JOIN timeline_files f ON f.file_id = v.file_id WHERE 1=1";
      std::vector<SqlValue> values;
      timeline_archive_filter_sql(params, sql, values);
      sql += " GROUP BY period_key HAVING period_key IS NOT NULL AND period_key != '' ORDER BY period_key DESC";
      auto stmt = SqliteStatement::prepare(conn.handle(), sql);
      if (!stmt.ok()) return std::move(stmt).take_failure();
      bind_sql_values(*stmt, 1, values);
      // Columns: key, count, min, max; the count stands for the annotated count too.
      auto rows = read_rollup_rows(*stmt, kRollupKinds[i], 1);
      if (!rows.ok()) return std::move(rows).take_failure();
      all.insert(all.end(), std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
    }
    return all;
  });
}

std::string serialize_period_rollup_list(const PeriodRollupRows& rows) { return serialize_rollups(rows, "key"); }

std::string serialize_year_rollup_list(const PeriodRollupRows& rows) { return serialize_rollups(rows, "year"); }

}  // namespace kelvo::archive
