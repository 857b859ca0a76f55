// Writing one version's rows: the file row, the version row, the full-text row and
// the roll-ups; the upsert that does it under the archive lock; and the batch that
// writes many versions' rows by one statement per table.
#include <atomic>
#include <limits>

#include "archive/archive_file_facts.h"
#include "archive/archive_repair.h"
#include "archive/archive_transaction.h"
#include "archive/archive_writers.h"
#include "archive/period_keys.h"
#include "archive/sqlite_statement.h"
#include "base/text.h"
#include "base/utf8.h"
#include "history/chunks/version_content.h"

namespace kelvo::archive {

namespace {

// The file row's and the version row's upserts: one row of given values, or (the
// batch below) every staged row in their order, the same conflict rules either way.
constexpr const char* kFileRowColumnsSql = "INSERT INTO timeline_files(drive_id, file_name, stable_file_id, drive_name) ";
constexpr const char* kFileRowConflictSql =
    "ON CONFLICT(drive_id, file_name) DO UPDATE SET "
    "stable_file_id = COALESCE(excluded.stable_file_id, timeline_files.stable_file_id), "
    "drive_name = COALESCE(excluded.drive_name, timeline_files.drive_name) ";
constexpr const char* kVersionRowColumnsSql =
    "INSERT INTO timeline_versions( "
    "version_id, file_id, ts_ms, snapshot_rel, thumb_rel, storage_pool_id, cloud_version_id, "
    "materialization, reason, reason_label, size_bytes, pinned, note, tags_json, summary, "
    "is_milestone, milestone_title, risk_detail, source, branch_id, saved_ms, content_hash "
    ") ";
constexpr const char* kVersionRowConflictSql =
    "ON CONFLICT(version_id) DO UPDATE SET "
    "file_id = excluded.file_id, ts_ms = excluded.ts_ms, snapshot_rel = excluded.snapshot_rel, "
    "thumb_rel = excluded.thumb_rel, storage_pool_id = excluded.storage_pool_id, "
    "cloud_version_id = excluded.cloud_version_id, materialization = excluded.materialization, "
    "reason = excluded.reason, reason_label = excluded.reason_label, size_bytes = excluded.size_bytes, "
    "pinned = excluded.pinned, note = excluded.note, tags_json = excluded.tags_json, summary = excluded.summary, "
    "is_milestone = excluded.is_milestone, milestone_title = excluded.milestone_title, "
    "risk_detail = excluded.risk_detail, source = excluded.source, branch_id = excluded.branch_id, "
    "saved_ms = excluded.saved_ms, "
    // A version's content never changes: a record that lost its hash (a document
    // repaired without it) keeps the one the row has.
    "content_hash = COALESCE(excluded.content_hash, timeline_versions.content_hash) ";

const std::string& file_row_upsert_sql() {
  static const std::string sql =
      std::string(kFileRowColumnsSql) + "VALUES (?1, ?2, ?3, ?4) " + kFileRowConflictSql + "RETURNING file_id";
  return sql;
}
const std::string& version_row_upsert_sql() {
  // The row's rowid, inserted or updated: its full-text row's.
  static const std::string sql = std::string(kVersionRowColumnsSql) +
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
                                 "?17, ?18, ?19, ?20, ?21, ?22) " +
                                 kVersionRowConflictSql + "RETURNING rowid";
  return sql;
}

constexpr const char* kKnownVersionSql =
    "SELECT COALESCE(NULLIF(saved_ms, 0), ts_ms), pinned, note, tags_json FROM timeline_versions WHERE version_id = ?1";
// The full-text row of a version has the rowid of its version row, so it is found
// through the rowid instead of a scan of the unindexed version_id column.
constexpr const char* kVersionRowidSql = "SELECT rowid FROM timeline_versions WHERE version_id = ?1";
constexpr const char* kFtsDeleteSql = "DELETE FROM timeline_versions_fts WHERE rowid = ?1";
constexpr const char* kFtsInsertSql =
    "INSERT INTO timeline_versions_fts( "
    "rowid, version_id, drive_id, file_name, note, tags, reason, summary, cloud_version_id "
    ") VALUES (?9, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// The staged rows of a batch, in the connection's temporary database (memory): the
// values each row's statements bind, in the order staged. Columns without a type keep
// each value exactly as bound, so the tables they go to give it their own affinity as
// the one-row statements do.
constexpr const char* kStagedTableSql =
    "CREATE TEMP TABLE IF NOT EXISTS timeline_staged_version_rows (seq INTEGER PRIMARY KEY, "
    "version_id, ts_ms, snapshot_rel, thumb_rel, storage_pool_id, cloud_version_id, materialization, reason, "
    "reason_label, size_bytes, pinned, note, tags_json, summary, is_milestone, milestone_title, risk_detail, source, "
    "branch_id, saved_ms, content_hash, drive_id, file_name, stable_file_id, drive_name, fts_tags, fts_summary, "
    "fts_cloud_version_id)";
constexpr const char* kStageRowSql =
    "INSERT INTO temp.timeline_staged_version_rows (version_id, ts_ms, snapshot_rel, thumb_rel, storage_pool_id, "
    "cloud_version_id, materialization, reason, reason_label, size_bytes, pinned, note, tags_json, summary, "
    "is_milestone, milestone_title, risk_detail, source, branch_id, saved_ms, content_hash, drive_id, file_name, "
    "stable_file_id, drive_name, fts_tags, fts_summary, fts_cloud_version_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
    "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28)";
constexpr const char* kStagedClearSql = "DELETE FROM temp.timeline_staged_version_rows";
// The staged rows written by one statement per table. "WHERE true" keeps the upsert's
// ON CONFLICT from reading as a join's ON.
const std::string& staged_files_upsert_sql() {
  static const std::string sql = std::string(kFileRowColumnsSql) +
                                 "SELECT drive_id, file_name, stable_file_id, drive_name "
                                 "FROM temp.timeline_staged_version_rows WHERE true ORDER BY seq " +
                                 kFileRowConflictSql;
  return sql;
}
const std::string& staged_versions_upsert_sql() {
  static const std::string sql =
      std::string(kVersionRowColumnsSql) +
      "SELECT s.version_id, f.file_id, s.ts_ms, s.snapshot_rel, s.thumb_rel, s.storage_pool_id, s.cloud_version_id, "
      "s.materialization, s.reason, s.reason_label, s.size_bytes, s.pinned, s.note, s.tags_json, s.summary, "
      "s.is_milestone, s.milestone_title, s.risk_detail, s.source, s.branch_id, s.saved_ms, s.content_hash "
      "FROM temp.timeline_staged_version_rows s JOIN timeline_files f "
      "ON f.drive_id = s.drive_id AND f.file_name = s.file_name WHERE true ORDER BY s.seq " +
      kVersionRowConflictSql;
  return sql;
}
constexpr const char* kStagedFtsDeleteSql =
    "DELETE FROM timeline_versions_fts WHERE rowid IN (SELECT v.rowid FROM temp.timeline_staged_version_rows s "
    "JOIN timeline_versions v ON v.version_id = s.version_id)";
constexpr const char* kStagedFtsInsertSql =
    "INSERT INTO timeline_versions_fts(rowid, version_id, drive_id, file_name, note, tags, reason, summary, "
    "cloud_version_id) SELECT v.rowid, s.version_id, s.drive_id, s.file_name, s.note, s.fts_tags, s.reason, "
    "s.fts_summary, s.fts_cloud_version_id FROM temp.timeline_staged_version_rows s "
    "JOIN timeline_versions v ON v.version_id = s.version_id ORDER BY s.seq";

// An unsigned count or time as SQLite's signed 64-bit integer, saturating.
int64_t stored_int64(uint64_t value) {
  return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(value);
}

// The roll-up state of the version as stored, none when the archive does not hold it.
IoResult<std::optional<RollupEntry>> stored_rollup_entry(ArchiveConnection& conn, std::string_view version_id) {
  auto stmt = conn.statement(kKnownVersionSql);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  (*stmt)->bind_text(1, version_id);
  auto row = (*stmt)->step();
  if (!row.ok()) return std::move(row).take_failure();
  if (!*row) return std::optional<RollupEntry>();
  const int64_t ts = (*stmt)->column_int64(0);
  return std::optional<RollupEntry>(RollupEntry{
      ts < 0 ? 0 : static_cast<uint64_t>(ts),
      archive_version_annotated((*stmt)->column_int64(1) != 0, (*stmt)->column_text(2), (*stmt)->column_text(3))});
}

// The one row a statement that returns its row gives, stepped to its end (the
// statement's changes are made at the first step, its end releases it); its first
// column.
IoResult<int64_t> returned_id(SqliteStatement& stmt) {
  auto row = stmt.step();
  if (!row.ok()) return std::move(row).take_failure();
  if (!*row) return failure(IoError::with_message(IoErrorKind::other, "query returned no rows"));
  const int64_t id = stmt.column_int64(0);
  auto end = stmt.step();
  if (!end.ok()) return std::move(end).take_failure();
  return id;
}

// The file's row, inserted or updated; its id.
IoResult<int64_t> upsert_file_row(ArchiveConnection& conn, const ArchiveFileInfo& file) {
  auto upsert = conn.statement(file_row_upsert_sql());
  if (!upsert.ok()) return std::move(upsert).take_failure();
  (*upsert)->bind_text(1, file.drive_id)
      .bind_text(2, file.file_name)
      .bind_optional_text(3, file.stable_file_id)
      .bind_optional_text(4, file.drive_name);
  return returned_id(**upsert);
}

// Binds the version row's values after its id and file id, from `first` on: time,
// paths, pool, cloud id, materialization, reasons, size, pin, note, tags, summary,
// milestone, risk detail, source, branch, saved time, content hash (20 values).
void bind_version_values(SqliteStatement& stmt, int first, const history::LocalHistoryVersion& version,
                         const std::string& tags_json) {
  std::optional<std::string> risk_detail;
  if (!is_blank(version.risk_detail)) risk_detail = version.risk_detail;
  stmt.bind_int64(first, stored_int64(version.timestamp_ms))
      .bind_text(first + 1, trim_unicode_whitespace(version.snapshot_rel))
      .bind_text(first + 2, trim_unicode_whitespace(version.thumb_rel))
      .bind_optional_text(first + 3, version.storage_pool_id)
      .bind_optional_text(first + 4, version.cloud_version_id)
      .bind_text(first + 5, archive_materialization(version))
      .bind_text(first + 6, version.reason)
      .bind_text(first + 7, version.reason_label)
      .bind_int64(first + 8, stored_int64(version.size_bytes))
      .bind_bool(first + 9, version.pinned)
      .bind_text(first + 10, version.note)
      .bind_text(first + 11, tags_json)
      .bind_optional_text(first + 12, version.summary)
      .bind_bool(first + 13, version.is_milestone)
      .bind_optional_text(first + 14, version.milestone_title)
      .bind_optional_text(first + 15, risk_detail)
      .bind_optional_text(first + 16, version.source)
      .bind_optional_text(first + 17, version.branch_id);
  if (version.saved_at_ms != 0) {
    stmt.bind_int64(first + 18, stored_int64(version.saved_at_ms));
  } else {
    stmt.bind_null(first + 18);
  }
  stmt.bind_optional_text(first + 19, history::expected_content_sha256({"", std::nullopt, version.content_hash}));
}

// The version's row, inserted or updated; its rowid.
IoResult<int64_t> upsert_version_row(ArchiveConnection& conn, int64_t file_id,
                                     const history::LocalHistoryVersion& version, const std::string& tags_json) {
  auto stmt = conn.statement(version_row_upsert_sql());
  if (!stmt.ok()) return std::move(stmt).take_failure();
  (*stmt)->bind_text(1, version.id).bind_int64(2, file_id);
  bind_version_values(**stmt, 3, version, tags_json);
  return returned_id(**stmt);
}

// The version's full-text row replaced, the version's row being at `rowid`.
IoStatus write_fts_at(ArchiveConnection& conn, int64_t rowid, std::string_view drive_id, std::string_view file_name,
                      const history::LocalHistoryVersion& version, std::string_view tags_json) {
  const std::string tags_text = archive_fts_tags_text(tags_json);
  auto removed = conn.statement(kFtsDeleteSql);
  if (!removed.ok()) return std::move(removed).take_failure();
  (*removed)->bind_int64(1, rowid);
  if (auto done = (*removed)->run(); !done.ok()) return done;
  auto inserted = conn.statement(kFtsInsertSql);
  if (!inserted.ok()) return std::move(inserted).take_failure();
  (*inserted)->bind_text(1, version.id)
      .bind_text(2, drive_id)
      .bind_text(3, file_name)
      .bind_text(4, version.note)
      .bind_text(5, tags_text)
      .bind_text(6, version.reason)
      .bind_text(7, archive_fts_summary_text(version))
      .bind_text(8, version.cloud_version_id ? std::string_view(*version.cloud_version_id) : std::string_view())
      .bind_int64(9, rowid);
  return (*inserted)->run();
}

}  // namespace

namespace detail {

IoStatus write_fts_unguarded(ArchiveConnection& conn, std::string_view drive_id, std::string_view file_name,
                             const history::LocalHistoryVersion& version, std::string_view tags_json) {
  auto lookup = conn.statement(kVersionRowidSql);
  if (!lookup.ok()) return std::move(lookup).take_failure();
  (*lookup)->bind_text(1, version.id);
  auto found = (*lookup)->step();
  if (!found.ok()) return std::move(found).take_failure();
  if (!*found) return failure(IoError::with_message(IoErrorKind::not_found, "version_not_found"));
  const int64_t rowid = (*lookup)->column_int64(0);
  return write_fts_at(conn, rowid, drive_id, file_name, version, tags_json);
}

}  // namespace detail

IoStatus timeline_archive_write_fts(ArchiveConnection& conn, std::string_view drive_id, std::string_view file_name,
                                    const history::LocalHistoryVersion& version, std::string_view tags_json) {
  return in_archive_savepoint(conn, "timeline_fts_write", [&]() {
    return detail::write_fts_unguarded(conn, drive_id, file_name, version, tags_json);
  });
}

namespace {
thread_local uint64_t version_rows_written_on_this_thread = 0;
}  // namespace

uint64_t timeline_archive_version_rows_written_on_this_thread() { return version_rows_written_on_this_thread; }

namespace detail {

IoStatus insert_version_unguarded(ArchiveConnection& conn, const ArchiveFileInfo& file,
                                  const history::LocalHistoryVersion& version, int64_t* file_id_out) {
  ++version_rows_written_on_this_thread;
  const std::string tags_json = archive_tags_json(version.tags);
  // A version sits in the periods of the time it is shown with.
  const RollupEntry now{history::version_saved_ms(version), archive_version_annotated(version.pinned, version.note, tags_json)};
  auto before = stored_rollup_entry(conn, version.id);
  if (!before.ok()) return std::move(before).take_failure();
  auto file_id = upsert_file_row(conn, file);
  if (!file_id.ok()) return std::move(file_id).take_failure();
  if (file_id_out != nullptr) *file_id_out = *file_id;
  auto rowid = upsert_version_row(conn, *file_id, version, tags_json);
  if (!rowid.ok()) return std::move(rowid).take_failure();
  if (auto fts = write_fts_at(conn, *rowid, file.drive_id, file.file_name, version, tags_json); !fts.ok()) return fts;
  if (!before->has_value()) return bump_rollups_unguarded(conn, now.timestamp_ms, now.annotated, +1);
  return move_rollups_unguarded(conn, **before, now);
}

IoStatus VersionRowsBatch::stage(const ArchiveFileInfo& file, const history::LocalHistoryVersion& version) {
  // A version staged twice: the first one's rows go in first, as they would one by one.
  if (staged_ids_.contains(version.id)) {
    if (auto applied = apply(); !applied.ok()) return applied;
  }
  ++version_rows_written_on_this_thread;
  const std::string tags_json = archive_tags_json(version.tags);
  const RollupEntry now{history::version_saved_ms(version), archive_version_annotated(version.pinned, version.note, tags_json)};
  // The stored state is the version's as it stands: it is not staged.
  auto before = stored_rollup_entry(conn_, version.id);
  if (!before.ok()) return std::move(before).take_failure();
  if (!table_made_) {
    if (auto made = sqlite_exec(conn_.handle(), kStagedTableSql); !made.ok()) return made;
    table_made_ = true;
  }
  auto stmt = conn_.statement(kStageRowSql);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  (*stmt)->bind_text(1, version.id);
  bind_version_values(**stmt, 2, version, tags_json);
  (*stmt)
      ->bind_text(22, file.drive_id)
      .bind_text(23, file.file_name)
      .bind_optional_text(24, file.stable_file_id)
      .bind_optional_text(25, file.drive_name)
      .bind_text(26, archive_fts_tags_text(tags_json))
      .bind_text(27, archive_fts_summary_text(version))
      .bind_text(28, version.cloud_version_id ? std::string_view(*version.cloud_version_id) : std::string_view());
  if (auto staged = (*stmt)->run(); !staged.ok()) return staged;
  staged_ids_.insert(version.id);
  // The roll-ups are plain rows: written now, in the order the versions come.
  if (!before->has_value()) return bump_rollups_unguarded(conn_, now.timestamp_ms, now.annotated, +1);
  return move_rollups_unguarded(conn_, **before, now);
}

void VersionRowsBatch::stage_facts(const history::LocalHistory& doc) {
  facts_.push_back({doc.drive_id, doc.file_name, archive_file_facts_of(doc)});
}

namespace {
std::atomic<VersionRowsApplyStepHook> apply_step_hook{nullptr};
}  // namespace

void set_version_rows_apply_step_hook_for_testing(VersionRowsApplyStepHook hook) { apply_step_hook = hook; }

IoStatus VersionRowsBatch::apply() {
  if (!staged_ids_.empty()) {
    const VersionRowsApplyStepHook hook = apply_step_hook;
    int step = 0;
    if (hook != nullptr) hook(step, staged_ids_.size());
    for (const std::string* sql : {&staged_files_upsert_sql(), &staged_versions_upsert_sql()}) {
      auto stmt = conn_.statement(*sql);
      if (!stmt.ok()) return std::move(stmt).take_failure();
      if (auto done = (*stmt)->run(); !done.ok()) return done;
      if (hook != nullptr) hook(++step, staged_ids_.size());
    }
    for (const char* sql : {kStagedFtsDeleteSql, kStagedFtsInsertSql, kStagedClearSql}) {
      auto stmt = conn_.statement(sql);
      if (!stmt.ok()) return std::move(stmt).take_failure();
      if (auto done = (*stmt)->run(); !done.ok()) return done;
      if (hook != nullptr) hook(++step, staged_ids_.size());
    }
    staged_ids_.clear();
  }
  for (const StagedFacts& facts : facts_) {
    if (auto written = timeline_archive_write_file_facts(conn_, facts.drive_id, facts.file_name, facts.facts);
        !written.ok())
      return written;
  }
  facts_.clear();
  return {};
}

}  // namespace detail

IoStatus timeline_archive_insert_version(ArchiveConnection& conn, const ArchiveFileInfo& file,
                                         const history::LocalHistoryVersion& version) {
  return in_archive_savepoint(conn, "timeline_version_insert",
                              [&]() -> IoStatus { return detail::insert_version_unguarded(conn, file, version); });
}

IoStatus timeline_archive_insert_version(ArchiveConnection& conn, const AppState& state,
                                         const history::LocalHistory& doc,
                                         const history::LocalHistoryVersion& version) {
  return timeline_archive_insert_version(conn, archive_file_info(state, doc.drive_id, doc.file_name), version);
}

IoStatus timeline_archive_upsert_version(const AppState& state, const history::LocalHistory& doc,
                                         const history::LocalHistoryVersion& version) {
  // The registry and the stable ids have small locks of their own: looked up first.
  const ArchiveFileInfo file = archive_file_info(state, doc.drive_id, doc.file_name);
  return with_archive_repair(state, [&]() -> IoStatus {
    auto session = open_archive_session(state);
    if (!session.ok()) return std::move(session).take_failure();
    return in_archive_transaction(session->conn,
                                  [&]() { return timeline_archive_insert_version(session->conn, file, version); });
  });
}

}  // namespace kelvo::archive
