// Writing one version's rows: the file row, the version row, the full-text row and
// the roll-ups; and the upsert that does it under the archive lock.
#include <limits>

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

constexpr const char* kFileRowUpsertSql =
    "INSERT INTO timeline_files(drive_id, file_name, stable_file_id, drive_name) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(drive_id, file_name) DO UPDATE SET "
    "stable_file_id = COALESCE(excluded.stable_file_id, timeline_files.stable_file_id), "
    "drive_name = COALESCE(excluded.drive_name, timeline_files.drive_name) "
    "RETURNING file_id";
constexpr const char* kKnownVersionSql =
    "SELECT COALESCE(NULLIF(saved_ms, 0), ts_ms), pinned, note, tags_json FROM timeline_versions WHERE version_id = ?1";
constexpr const char* kVersionRowUpsertSql =
    "INSERT INTO timeline_versions( "
    "version_id, file_id, ts_ms, snapshot_rel, thumb_rel, storage_pool_id, cloud_version_id, "
    "materialization, reason, reason_label, size_bytes, pinned, note, tags_json, summary, "
    "is_milestone, milestone_title, risk_detail, source, branch_id, saved_ms, content_hash "
    ") VALUES ( "
    "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22 "
    ") "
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
    "content_hash = COALESCE(excluded.content_hash, timeline_versions.content_hash) "
    // The row's rowid, inserted or updated: its full-text row's.
    "RETURNING rowid";
// The full-text row of a version has the rowid of its version row, so it is found
// through the rowid instead of a scan of the unindexed version_id column.
constexpr const char* kVersionRowidSql = "SELECT rowid FROM timeline_versions WHERE version_id = ?1";
constexpr const char* kFtsDeleteSql = "DELETE FROM timeline_versions_fts WHERE rowid = ?1";
constexpr const char* kFtsInsertSql =
    "INSERT INTO timeline_versions_fts( "
    "rowid, version_id, drive_id, file_name, note, tags, reason, summary, cloud_version_id "
    ") VALUES (?9, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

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
  auto upsert = conn.statement(kFileRowUpsertSql);
  if (!upsert.ok()) return std::move(upsert).take_failure();
  (*upsert)->bind_text(1, file.drive_id)
      .bind_text(2, file.file_name)
      .bind_optional_text(3, file.stable_file_id)
      .bind_optional_text(4, file.drive_name);
  return returned_id(**upsert);
}

// The version's row, inserted or updated; its rowid.
IoResult<int64_t> upsert_version_row(ArchiveConnection& conn, int64_t file_id,
                                     const history::LocalHistoryVersion& version, const std::string& tags_json) {
  auto stmt = conn.statement(kVersionRowUpsertSql);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  std::optional<std::string> risk_detail;
  if (!is_blank(version.risk_detail)) risk_detail = version.risk_detail;
  (*stmt)->bind_text(1, version.id)
      .bind_int64(2, file_id)
      .bind_int64(3, stored_int64(version.timestamp_ms))
      .bind_text(4, trim_unicode_whitespace(version.snapshot_rel))
      .bind_text(5, trim_unicode_whitespace(version.thumb_rel))
      .bind_optional_text(6, version.storage_pool_id)
      .bind_optional_text(7, version.cloud_version_id)
      .bind_text(8, archive_materialization(version))
      .bind_text(9, version.reason)
      .bind_text(10, version.reason_label)
      .bind_int64(11, stored_int64(version.size_bytes))
      .bind_bool(12, version.pinned)
      .bind_text(13, version.note)
      .bind_text(14, tags_json)
      .bind_optional_text(15, version.summary)
      .bind_bool(16, version.is_milestone)
      .bind_optional_text(17, version.milestone_title)
      .bind_optional_text(18, risk_detail)
      .bind_optional_text(19, version.source)
      .bind_optional_text(20, version.branch_id);
  if (version.saved_at_ms != 0) {
    (*stmt)->bind_int64(21, stored_int64(version.saved_at_ms));
  } else {
    (*stmt)->bind_null(21);
  }
  (*stmt)->bind_optional_text(22, history::expected_content_sha256({"", std::nullopt, version.content_hash}));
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
