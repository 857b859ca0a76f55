/*
 * Reads saved versions out of the SQLite archive for paged catalog queries, text search, day and
 * hour drill-downs, one file's history and milestone lists. A query here is usually a shared
 * select list plus a tail of conditions, order and limit, so the placeholders in the tail and the
 * values bound to them must keep the same numbering. The public calls that take the application
 * state run their SQL in a lambda given to the repair wrapper, which opens its own session and
 * statement so that a second run starts afresh. Searches with text terms take a separate path,
 * which first weighs how many versions match and then chooses between fetching the matches and
 * walking the time index.
 */
#include "archive/archive_version_queries.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "archive/archive_database.h"
#include "archive/archive_filter.h"
#include "archive/archive_records.h"
#include "archive/archive_repair.h"
#include "archive/archive_version_rows.h"
#include "archive/history_sync.h"
#include "archive/sqlite_statement.h"
#include "base/record_kit/record_io.h"
#include "base/utf8.h"

namespace kelvo::archive {

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// One file's versions, newest first: ?1 drive id, ?2 file name, ?3 limit.
constexpr const char* kFileVersionsTail = " WHERE f.drive_id = ?1 AND f.file_name = ?2 ORDER BY v.ts_ms DESC LIMIT ?3";

// Both callers pass sums built from 32-bit parts, so the 64-bit addition cannot wrap before it is
// clamped. For instance 4294967290 + 50 gives 4294967340, which is returned as 4294967295 rather
// than wrapping round to 44.
uint32_t add_saturating_u32(uint64_t a, uint64_t b) {
  const uint64_t sum = a + b;
  return sum > kU32Max ? kU32Max : static_cast<uint32_t>(sum);
}

// Runs a prepared, bound statement over kArchiveVersionSelect and maps every row; the
// session (lock and connection) stays held until the last row is mapped.
IoResult<VersionRows> read_version_rows(const AppState& state, ArchiveConnection& conn, SqliteStatement& stmt) {
  // The mapper is given the connection as well as the root, so it must not outlive `conn`.
  ArchiveRowMapper mapper(state.root, &conn);
  VersionRows rows;
  for (;;) {
    auto more = stmt.step();
    // A failure part way through discards the rows already gathered: callers get the complete
    // result or an error, never a shortened list.
    if (!more.ok()) return std::move(more).take_failure();
    if (!*more) return rows;
    rows.push_back(mapper.map(read_archive_version_row(stmt)));
  }
}

// Opens a session, prepares `sql` (appended to the select list), lets `bind` bind its
// values and reads the rows.
// A damaged archive is repaired and the query run once more (archive_repair.h).
template <class Bind>
IoResult<VersionRows> query_version_rows(const AppState& state, std::string_view tail, Bind&& bind) {
  // Session, SQL text and statement are all made inside the lambda, so a second run uses nothing
  // left over from the failed one. `bind` may therefore be called twice and must not move its
  // captured values away.
  return with_archive_repair(state, [&]() -> IoResult<VersionRows> {
    auto session = open_archive_session(state);
    if (!session.ok()) return std::move(session).take_failure();
    std::string sql = kArchiveVersionSelect;
    sql += tail;
    auto stmt = SqliteStatement::prepare(session->conn.handle(), sql);
    if (!stmt.ok()) return std::move(stmt).take_failure();
    bind(*stmt);
    return read_version_rows(state, session->conn, *stmt);
  });
}

// Below this many matches the matching versions are fetched and sorted; from
// kHitSetCap on they are too many to gather and the walk probes the index instead.
constexpr size_t kFewMatches = 4000;
constexpr size_t kHitSetCap = 150000;

// A version found by one term, tested by its rowid in each index (?, ?: the term).
constexpr const char* kTextTermProbeSql =
    " AND (EXISTS (SELECT 1 FROM timeline_versions_fts WHERE timeline_versions_fts MATCH ? "
    "AND timeline_versions_fts.rowid = v.rowid) OR EXISTS (SELECT 1 FROM timeline_milestone_title_words "
    "WHERE timeline_milestone_title_words MATCH ? AND timeline_milestone_title_words.rowid = v.rowid))";
constexpr const char* kFtsHitFunction = "timeline_fts_hit";

// kArchiveVersionSelect walking the versions by the time index.
const std::string& version_select_by_time() {
  static const std::string sql = [] {
    std::string text = kArchiveVersionSelect;
    // The +2 steps over " v", so the hint lands between the table's alias and JOIN, where SQLite
    // expects INDEXED BY. This relies on the select list containing the exact text " v JOIN ".
    // INDEXED BY is binding: if that index cannot be used, preparing the statement fails instead
    // of falling back to another plan.
    text.insert(text.find(" v JOIN ") + 2, " INDEXED BY idx_timeline_versions_ts");
    return text;
  }();
  return sql;
}

// The rowids of the versions every term finds, ascending, at most `cap` (-1: all).
IoResult<std::vector<int64_t>> fts_hit_rowids(ArchiveConnection& conn, const std::vector<std::string>& terms,
                                              int64_t cap) {
  std::string sql;
  std::vector<SqlValue> values;
  for (const std::string& term : terms) {
    // INTERSECT keeps only the rowids that every term finds, and also removes duplicates. `terms`
    // must not be empty, or the SQL would be a bare LIMIT; timeline_archive_query_versions checks
    // this before it takes the text path.
    if (!sql.empty()) sql += " INTERSECT ";
    sql += "SELECT rowid FROM (";
    sql += kTextTermRowidsSql;
    sql += ")";
    // The term is pushed twice because its subquery has two placeholders for it.
    values.emplace_back(term);
    values.emplace_back(term);
  }
  // The LIMIT applies to the whole intersection, not to the last term's subquery. SQLite reads a
  // negative limit as no limit, which is how -1 asks for all the rowids.
  sql += " LIMIT ?";
  values.emplace_back(cap);
  auto stmt = SqliteStatement::prepare(conn.handle(), sql);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  bind_sql_values(*stmt, 1, values);
  std::vector<int64_t> rowids;
  for (;;) {
    auto more = stmt->step();
    if (!more.ok()) return std::move(more).take_failure();
    if (!*more) break;
    rowids.push_back(stmt->column_int64(0));
  }
  // fts_hit_test does a binary search, which gives wrong answers on unsorted input, and SQL
  // promises no order without ORDER BY. The check avoids a sort when the rows already arrive
  // ascending.
  if (!std::is_sorted(rowids.begin(), rowids.end())) std::sort(rowids.begin(), rowids.end());
  return rowids;
}

// SQLite calls this once for each row it tests, handing back the vector registered as user data.
// The vector is only borrowed, so it must stay alive and unchanged while a statement can still
// run.
void fts_hit_test(sqlite3_context* context, int, sqlite3_value** args) {
  const auto* hits = static_cast<const std::vector<int64_t>*>(sqlite3_user_data(context));
  sqlite3_result_int(context, std::binary_search(hits->begin(), hits->end(), sqlite3_value_int64(args[0])) ? 1 : 0);
}

// timeline_fts_hit(rowid) on a connection while it lives: 1 when the rowid is one of
// `hits` (which outlive it), else 0.
class FtsHitFunction {
 public:
  FtsHitFunction(sqlite3* db, const std::vector<int64_t>* hits) : db_(db) {
    // The const_cast is needed only because user data is a plain void pointer; fts_hit_test casts
    // it back to const. No destructor callback is given, so SQLite never frees the vector.
    // SQLITE_DIRECTONLY keeps the function out of views and triggers, which could otherwise call
    // it from the schema.
    rc_ = sqlite3_create_function_v2(db, kFtsHitFunction, 1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                     const_cast<std::vector<int64_t>*>(hits), fts_hit_test, nullptr, nullptr, nullptr);
  }
  FtsHitFunction(const FtsHitFunction&) = delete;
  FtsHitFunction& operator=(const FtsHitFunction&) = delete;
  ~FtsHitFunction() {
    // Registering the same name, argument count and encoding with null callbacks removes the
    // function, so the connection keeps no pointer to a vector that is about to go. Nothing is
    // removed if the registration failed.
    if (rc_ == SQLITE_OK) sqlite3_create_function_v2(db_, kFtsHitFunction, 1, SQLITE_UTF8, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr);
  }
  bool ok() const { return rc_ == SQLITE_OK; }

 private:
  sqlite3* db_;
  int rc_;
};

// The search with a full-text expression: the filter's other conditions, the match
// tested as `plan` says, newest first and by version id among versions of one time
// (the order the search has always had).
IoResult<VersionRows> query_text_versions_once(const AppState& state, const ArchiveCatalogQueryParams& params,
                                               const std::vector<std::string>& terms, uint32_t limit,
                                               uint32_t offset, TextMatchPlan plan) {
  auto session = open_archive_session(state);
  if (!session.ok()) return std::move(session).take_failure();
  ArchiveConnection& conn = session->conn;
  std::vector<int64_t> hits;
  // Only these two plans need the rowids up front. The automatic plan stops at kHitSetCap, since a
  // longer list would not be used; an explicit hit-set plan needs the complete set and so gathers
  // without a cap.
  if (plan == TextMatchPlan::automatic || plan == TextMatchPlan::walk_with_hit_set) {
    const bool bounded = plan == TextMatchPlan::automatic;
    auto gathered = fts_hit_rowids(conn, terms, bounded ? static_cast<int64_t>(kHitSetCap) : -1);
    if (!gathered.ok()) return std::move(gathered).take_failure();
    hits = std::move(*gathered);
    if (bounded) {
      // 3999 matches are fetched and sorted, 4000 to 149999 are walked with the hit set, and
      // 150000 means the cap was reached. In that last case the list may be cut short, so it
      // cannot serve as the set and the walk probes the index instead.
      plan = hits.size() < kFewMatches  ? TextMatchPlan::fetch_matches
             : hits.size() < kHitSetCap ? TextMatchPlan::walk_with_hit_set
                                        : TextMatchPlan::walk_probing;
    }
  }
  // Fetching matches leaves SQLite free to start from the text index, while both walks are forced
  // onto the time index so that they can stop once the page is full.
  std::string sql = plan == TextMatchPlan::fetch_matches ? std::string(kArchiveVersionSelect) : version_select_by_time();
  sql += " WHERE 1=1";
  std::vector<SqlValue> values;
  // The placeholders have no numbers and are bound in order of appearance, so each piece of SQL
  // must push its values at the moment it is appended.
  timeline_archive_filter_sql_without_text(params, sql, values);
  // Declared after `session` and `hits` but before `stmt`, so destruction runs the other way: the
  // statement goes first, then the function, then the vector it reads, and the connection last.
  // Reordering these could leave SQLite calling into freed memory, or refusing to drop a function
  // still in use.
  std::optional<FtsHitFunction> hit_function;
  switch (plan) {
    case TextMatchPlan::walk_with_hit_set:
      // The function has to be registered before the statement is prepared, because SQLite
      // resolves function names at that point. The name written in the SQL below must match
      // kFtsHitFunction.
      hit_function.emplace(conn.handle(), &hits);
      if (!hit_function->ok()) return failure(sqlite_error(conn.handle()));
      sql += " AND timeline_fts_hit(v.rowid)";
      break;
    case TextMatchPlan::walk_probing:
      // Each term adds its own AND condition, so a version must match all of them, the same rule
      // that INTERSECT applies when rowids are gathered.
      for (const std::string& term : terms) {
        sql += kTextTermProbeSql;
        values.emplace_back(term);
        values.emplace_back(term);
      }
      break;
    default:
      // Reached when the matches are to be fetched; the automatic plan has already been replaced
      // by a concrete one above. The gathered rowids are not reused here, as the match is written
      // into the SQL again.
      timeline_archive_text_match_sql(terms, sql, values);
      break;
  }
  // The version id settles ties between equal times, so successive pages over unchanged data
  // neither repeat nor skip a version.
  sql += " ORDER BY v.ts_ms DESC, v.version_id LIMIT ? OFFSET ?";
  values.emplace_back(static_cast<int64_t>(limit));
  values.emplace_back(static_cast<int64_t>(offset));
  auto stmt = SqliteStatement::prepare(conn.handle(), sql);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  bind_sql_values(*stmt, 1, values);
  return read_version_rows(state, conn, *stmt);
}

// The same, a damaged archive repaired and the query run once more (archive_repair.h).
IoResult<VersionRows> query_text_versions(const AppState& state, const ArchiveCatalogQueryParams& params,
                                          const std::vector<std::string>& terms, uint32_t limit,
                                          uint32_t offset, TextMatchPlan plan) {
  // `plan` is passed by value, so an automatic choice made during a failed run does not carry
  // over: the second run counts the matches again.
  return with_archive_repair(
      state, [&]() { return query_text_versions_once(state, params, terms, limit, offset, plan); });
}

}  // namespace

std::string serialize_archive_query_page(const ArchiveQueryPage& page) { return kit::to_json_compact(page); }

// Text terms send the query down the planned search path; `plan` has no effect without them. The
// other path has two shapes of SQL, but in both the filter comes before LIMIT and OFFSET, so one
// list of values fits either.
IoResult<VersionRows> timeline_archive_query_versions(const AppState& state, const ArchiveCatalogQueryParams& params,
                                                      uint32_t limit, uint32_t offset, TextMatchPlan plan) {
  if (std::vector<std::string> terms = timeline_archive_text_match_terms(params); !terms.empty()) {
    return query_text_versions(state, params, terms, limit, offset, plan);
  }
  std::string where = " WHERE 1=1";
  std::vector<SqlValue> values;
  timeline_archive_filter_sql(params, where, values);
  values.emplace_back(static_cast<int64_t>(limit));
  values.emplace_back(static_cast<int64_t>(offset));
  std::string tail;
  if (!params.filter_has_note && !params.filter_has_tags) {
    // A filter of times only: the page's versions are found on the time index alone,
    // without reading the rows it skips, then read and ordered as the index orders them
    // (time descending, then rowid). Every version row has its file's row (the writers
    // drop a file's row only once no version refers to it), so the join skips none.
    tail = " WHERE v.rowid IN (SELECT v.rowid FROM timeline_versions v INDEXED BY idx_timeline_versions_ts";
    tail += where;
    // The outer ORDER BY is required because IN only tests membership and passes on no order from
    // the subquery. LIMIT and OFFSET stay inside, where they choose the page.
    tail += " ORDER BY v.ts_ms DESC LIMIT ? OFFSET ?) ORDER BY v.ts_ms DESC, v.rowid";
  } else {
    tail = where + " ORDER BY v.ts_ms DESC LIMIT ? OFFSET ?";
  }
  return query_version_rows(state, tail, [&](SqliteStatement& stmt) { bind_sql_values(stmt, 1, values); });
}

// Finds out whether another page exists by asking for one row more than the page holds, which
// avoids a separate count. The limit is first brought into the range 1 to kArchiveQueryMaxLimit,
// so a requested 0 becomes 1.
IoResult<ArchiveQueryPage> timeline_archive_query_page(const AppState& state, const ArchiveCatalogQueryParams& params) {
  timeline_archive_drain_pending(state);
  ArchiveQueryPage page;
  page.offset = params.offset;
  page.limit = params.limit == 0 ? 1 : std::min(params.limit, kArchiveQueryMaxLimit);
  auto rows = timeline_archive_query_versions(state, params, page.limit + 1, page.offset);
  if (!rows.ok()) return std::move(rows).take_failure();
  page.rows = std::move(*rows);
  auto incomplete = timeline_archive_is_incomplete(state);
  // If the completeness check itself fails, the page is marked partial rather than the whole query
  // failing, since the rows are already at hand.
  page.partial = !incomplete.ok() || *incomplete;
  if (page.rows.size() > page.limit) {
    page.rows.resize(page.limit);
    page.has_more = true;
    // Here the total is a lower bound, not a count. With offset 100 and limit 50, 51 rows arrive,
    // the extra one is dropped and the total is 151; had 20 arrived, the branch below would give
    // 120.
    page.total = add_saturating_u32(uint64_t{page.offset} + page.limit, 1);
  } else {
    page.total = add_saturating_u32(page.offset, page.rows.size());
  }
  return page;
}

// Both ends of the range are inclusive, as BETWEEN is, and a null `params` means no further
// filter. At most 500 versions come back; in a fuller range the oldest ones are left out.
IoResult<VersionRows> timeline_archive_versions_in_range(const AppState& state, TimeRangeMs range,
                                                         const ArchiveCatalogQueryParams* params) {
  // A day or hour holds the versions whose shown time falls in it, as its roll-ups count them.
  std::string tail = std::string(" WHERE ") + kShownTimeSql + " BETWEEN ?1 AND ?2";
  std::vector<SqlValue> values;
  if (params) timeline_archive_filter_sql(*params, tail, values);
  tail += std::string(" ORDER BY ") + kShownTimeSql + " DESC LIMIT 500";
  return query_version_rows(state, tail, [&](SqliteStatement& stmt) {
    stmt.bind_int64(1, range.start_ms).bind_int64(2, range.end_ms);
    // The filter's unnumbered placeholders follow ?1 and ?2, and SQLite numbers such a placeholder
    // one above the highest so far, so they start at 3.
    bind_sql_values(stmt, 3, values);
  });
}

// Turns the key into a time range and leaves the rest to timeline_archive_versions_in_range.
// Surrounding whitespace is accepted, and a key that does not parse is reported as invalid input
// before the archive is opened.
IoResult<VersionRows> timeline_archive_drill_day_versions(const AppState& state, std::string_view day_key,
                                                          const ArchiveCatalogQueryParams* params) {
  auto range = parse_day_key_range(trim_unicode_whitespace(day_key));
  if (!range) return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid day key"));
  return timeline_archive_versions_in_range(state, *range, params);
}

// Works as the day drill-down does, with the hour key's own parser supplying the range.
IoResult<VersionRows> timeline_archive_drill_hour_versions(const AppState& state, std::string_view hour_key,
                                                           const ArchiveCatalogQueryParams* params) {
  auto range = parse_hour_key_range(trim_unicode_whitespace(hour_key));
  if (!range) return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid hour key"));
  return timeline_archive_versions_in_range(state, *range, params);
}

IoResult<VersionRows> timeline_archive_list_file_versions(const AppState& state, std::string_view drive_id,
                                                          std::string_view file_name, uint32_t limit) {
  return query_version_rows(state, kFileVersionsTail, [&](SqliteStatement& stmt) {
    stmt.bind_text(1, drive_id).bind_text(2, file_name).bind_int64(3, limit);
  });
}

namespace {

// kArchiveVersionSelect with the row's content hash as one more column (23), which
// only the file's own versions read.
const std::string& version_select_with_content_hash() {
  static const std::string sql = [] {
    std::string text = kArchiveVersionSelect;
    // Inserting just before FROM makes the hash the last column, so the positions that
    // read_archive_version_row relies on do not move.
    text.insert(text.find(" FROM timeline_versions"), ", v.content_hash");
    return text;
  }();
  return sql;
}

}  // namespace

// Fills history records straight from the raw rows, without ArchiveRowMapper, and adds the content
// hash. The vector is created inside the lambda, so a second run cannot append to rows from the
// first.
IoResult<std::vector<history::LocalHistoryVersion>> timeline_archive_file_history_versions(
    const AppState& state, std::string_view drive_id, std::string_view file_name, uint32_t limit) {
  return with_archive_repair(state, [&]() -> IoResult<std::vector<history::LocalHistoryVersion>> {
    auto session = open_archive_session(state);
    if (!session.ok()) return std::move(session).take_failure();
    std::string sql = version_select_with_content_hash();
    sql += kFileVersionsTail;
    auto stmt = SqliteStatement::prepare(session->conn.handle(), sql);
    if (!stmt.ok()) return std::move(stmt).take_failure();
    stmt->bind_text(1, drive_id).bind_text(2, file_name).bind_int64(3, limit);
    std::vector<history::LocalHistoryVersion> versions;
    for (;;) {
      auto more = stmt->step();
      if (!more.ok()) return std::move(more).take_failure();
      if (!*more) return versions;
      ArchiveVersionRow row = read_archive_version_row(*stmt);
      history::LocalHistoryVersion v;
      v.id = std::move(row.version_id);
      // Stored times and sizes are signed while the record's fields are unsigned. Negative values
      // become 0, because a plain cast would turn -1 into 18446744073709551615.
      v.timestamp_ms = row.ts_ms < 0 ? 0 : static_cast<uint64_t>(row.ts_ms);
      v.saved_at_ms = row.saved_ms < 0 ? 0 : static_cast<uint64_t>(row.saved_ms);
      v.size_bytes = row.size_bytes < 0 ? 0 : static_cast<uint64_t>(row.size_bytes);
      v.thumb_rel = std::move(row.thumb_rel);
      v.snapshot_rel = std::move(row.snapshot_rel);
      v.reason = std::move(row.reason);
      v.reason_label = std::move(row.reason_label);
      v.note = std::move(row.note);
      // Tags that cannot be parsed leave the version with its default tag list instead of failing
      // the whole history.
      if (auto tags = kit::read_json_text<std::vector<std::string>>(row.tags_json); tags.ok()) v.tags = std::move(*tags);
      if (row.cloud_version_id) v.cloud_version_id = std::move(*row.cloud_version_id);
      v.pinned = row.pinned;
      if (row.summary) v.summary = std::move(*row.summary);
      v.is_milestone = row.is_milestone;
      if (row.milestone_title) v.milestone_title = std::move(*row.milestone_title);
      v.risk_detail = row.risk_detail.value_or("");
      if (row.source) v.source = std::move(*row.source);
      if (row.storage_pool_id) v.storage_pool_id = std::move(*row.storage_pool_id);
      v.branch_id = std::move(row.branch_id);
      // Column 23 is the one appended by version_select_with_content_hash. A column added to or
      // removed from kArchiveVersionSelect shifts it, and this number must then change too.
      v.content_hash = stmt->column_optional_text(23);
      versions.push_back(std::move(v));
    }
  });
}

// A version qualifies on any one of four grounds: the milestone flag, a title that is not blank,
// being pinned, or the manual backup reason. The parentheses around the OR group keep the drive
// and file conditions applied to all four.
IoResult<VersionRows> timeline_archive_list_milestones(const AppState& state, std::string_view drive_id,
                                                       std::string_view file_name, uint32_t limit, uint32_t offset) {
  return query_version_rows(
      state,
      " WHERE f.drive_id = ?1 AND f.file_name = ?2 AND ( v.is_milestone = 1 OR (v.milestone_title IS NOT NULL AND "
      "TRIM(v.milestone_title) != '') OR v.pinned = 1 OR v.reason = ?3 ) ORDER BY v.ts_ms DESC LIMIT ?4 OFFSET ?5",
      [&](SqliteStatement& stmt) {
        stmt.bind_text(1, drive_id).bind_text(2, file_name).bind_text(3, "manual_backup");
        stmt.bind_int64(4, limit).bind_int64(5, offset);
      });
}

// Narrower than the list for one file: only a title that is not blank counts here, not the flag, a
// pin or the reason. A blank drive id lists the milestones of all drives.
IoResult<VersionRows> timeline_archive_list_milestones_all(const AppState& state, std::string_view drive_id,
                                                           uint32_t limit, uint32_t offset) {
  const std::string_view drive = trim_unicode_whitespace(drive_id);
  std::string tail = " WHERE (v.milestone_title IS NOT NULL AND TRIM(v.milestone_title) != '')";
  // Explicit numbers let this optional condition stand before LIMIT ?1 in the text without
  // shifting the other bindings. Value 3 is bound only when the condition is present, as the
  // statement otherwise has no such parameter.
  if (!drive.empty()) tail += " AND f.drive_id = ?3";
  tail += " ORDER BY v.ts_ms DESC LIMIT ?1 OFFSET ?2";
  return query_version_rows(state, tail, [&](SqliteStatement& stmt) {
    stmt.bind_int64(1, limit).bind_int64(2, offset);
    if (!drive.empty()) stmt.bind_text(3, drive_id);
  });
}

// Despite its name this answers yes or no: true when at least one version exists. It adds the
// session and the repair wrapper around timeline_archive_has_versions.
IoResult<bool> timeline_archive_count_versions(const AppState& state) {
  return with_archive_repair(state, [&]() -> IoResult<bool> {
    auto session = open_archive_session(state);
    if (!session.ok()) return std::move(session).take_failure();
    return timeline_archive_has_versions(session->conn);
  });
}

// Counts files, not versions: EXISTS counts a file once however many versions qualify. A file with
// two ordinary versions and one 'live_guard' version adds 1, and a file with only 'live_guard'
// versions adds 0. A NULL reason does not qualify either, since comparing NULL with <> is not true
// in SQL.
IoResult<uint64_t> timeline_archive_protected_file_count(const AppState& state) {
  return with_archive_repair(state, [&]() -> IoResult<uint64_t> {
    auto session = open_archive_session(state);
    if (!session.ok()) return std::move(session).take_failure();
    auto stmt = SqliteStatement::prepare(
        session->conn.handle(),
        "SELECT COUNT(*) FROM timeline_files f WHERE f.drive_id NOT IN ('drive_local_demo', 'drive_webdav_demo') "
        "AND EXISTS (SELECT 1 FROM timeline_versions v WHERE v.file_id = f.file_id AND v.reason <> 'live_guard')");
    if (!stmt.ok()) return std::move(stmt).take_failure();
    auto row = stmt->step();
    if (!row.ok()) return std::move(row).take_failure();
    return *row ? static_cast<uint64_t>(std::max<int64_t>(stmt->column_int64(0), 0)) : uint64_t{0};
  });
}

// Works on a connection the caller already holds, so it opens no session and attempts no repair; a
// failure goes back to the caller, whose own wrapper can deal with it.
IoResult<bool> timeline_archive_has_versions(ArchiveConnection& conn) {
  // Whether one row exists, not how many: the answer of a count above 0, at once.
  auto stmt = SqliteStatement::prepare(conn.handle(), "SELECT EXISTS (SELECT 1 FROM timeline_versions)");
  if (!stmt.ok()) return std::move(stmt).take_failure();
  auto row = stmt->step();
  if (!row.ok()) return std::move(row).take_failure();
  return *row && stmt->column_int64(0) > 0;
}

}  // namespace kelvo::archive
