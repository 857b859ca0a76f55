// Taking versions and files out of the archive.
#include <sqlite3.h>

#include "archive/archive_repair.h"
#include "archive/archive_transaction.h"
#include "archive/archive_writers.h"
#include "archive/period_keys.h"
#include "archive/sqlite_statement.h"

namespace kelvo::archive {

namespace {

// A saved_ms of 0 or NULL falls through to ts_ms: saved_ms 0 with ts_ms 1700 gives 1700. The
// column order here is what the reads by index 0 to 4 in timeline_archive_delete_version rely on.
constexpr const char* kDeletedVersionSql =
    "SELECT COALESCE(NULLIF(saved_ms, 0), ts_ms), pinned, note, tags_json, rowid FROM timeline_versions "
    "WHERE version_id = ?1";
// The full-text row shares its version row's rowid (timeline_archive_write_fts).
constexpr const char* kDeleteVersionFtsSql = "DELETE FROM timeline_versions_fts WHERE rowid = ?1";
constexpr const char* kDeleteVersionRowSql = "DELETE FROM timeline_versions WHERE version_id = ?1";
constexpr const char* kFileIdLookupSql = "SELECT file_id FROM timeline_files WHERE drive_id = ?1 AND file_name = ?2";
constexpr const char* kFileVersionIdsSql = "SELECT version_id FROM timeline_versions WHERE file_id = ?1";
constexpr const char* kFileVersionCountSql = "SELECT COUNT(*) FROM timeline_versions WHERE file_id = ?1";
constexpr const char* kDeleteFileRowSql = "DELETE FROM timeline_files WHERE file_id = ?1";

// The text goes to ?1, so the SQL must use that one parameter. The statement ends with this call,
// so a caller that needs the number of changed rows has to ask the connection.
IoStatus run_with_text(ArchiveConnection& conn, const char* sql, std::string_view text) {
  auto stmt = SqliteStatement::prepare(conn.handle(), sql);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  stmt->bind_text(1, text);
  return stmt->run();
}

}  // namespace

// The row is read before anything is deleted, because the rollup period, the annotated flag and
// the rowid of the full-text row can't be found once it is gone. An id without a row gives false,
// and so does a read that fails; a failure inside the savepoint is returned as a failure.
IoResult<bool> timeline_archive_delete_version(ArchiveConnection& conn, std::string_view version_id) {
  RollupEntry stored;
  int64_t rowid = 0;
  {
    auto stmt = SqliteStatement::prepare(conn.handle(), kDeletedVersionSql);
    if (!stmt.ok()) return false;
    stmt->bind_text(1, version_id);
    auto row = stmt->step();
    if (!row.ok() || !*row) return false;
    const int64_t ts = stmt->column_int64(0);
    // A negative time is taken as 0, since the bare cast would turn -1 into 18446744073709551615
    // and point at a far-off period.
    stored.timestamp_ms = ts < 0 ? 0 : static_cast<uint64_t>(ts);
    // The same rule that counted it when it was added.
    stored.annotated = archive_version_annotated(stmt->column_int64(1) != 0, stmt->column_text(2), stmt->column_text(3));
    rowid = stmt->column_int64(4);
  }
  // The rollup step, the full-text delete and the row delete share one savepoint, which lets this
  // run inside the transaction of timeline_archive_remove_file as well.
  return in_archive_savepoint(conn, "timeline_version_delete", [&]() -> IoResult<bool> {
    if (auto rollups = detail::bump_rollups_unguarded(conn, stored.timestamp_ms, stored.annotated, -1); !rollups.ok()) {
      return std::move(rollups).take_failure();
    }
    auto fts = SqliteStatement::prepare(conn.handle(), kDeleteVersionFtsSql);
    if (!fts.ok()) return std::move(fts).take_failure();
    fts->bind_int64(1, rowid);
    if (auto done = fts->run(); !done.ok()) return std::move(done).take_failure();
    if (auto row = run_with_text(conn, kDeleteVersionRowSql, version_id); !row.ok()) {
      return std::move(row).take_failure();
    }
    // The count is that of the DELETE just run, so no other write on this connection may come
    // between. Rows removed by triggers aren't part of it.
    return sqlite3_changes(conn.handle()) > 0;
  });
}

// No row is a success holding an empty optional; a failure means that the lookup itself didn't
// work.
IoResult<std::optional<int64_t>> timeline_archive_file_id(ArchiveConnection& conn, std::string_view drive_id,
                                                          std::string_view file_name) {
  auto stmt = SqliteStatement::prepare(conn.handle(), kFileIdLookupSql);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  stmt->bind_text(1, drive_id).bind_text(2, file_name);
  auto row = stmt->step();
  if (!row.ok()) return std::move(row).take_failure();
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(stmt->column_int64(0));
}

// The ids are gathered in full before the caller deletes, so that no cursor walks
// timeline_versions while its rows go. A failure part way returns no partial list.
IoResult<std::vector<std::string>> timeline_archive_file_version_ids(ArchiveConnection& conn, int64_t file_id) {
  auto stmt = SqliteStatement::prepare(conn.handle(), kFileVersionIdsSql);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  stmt->bind_int64(1, file_id);
  std::vector<std::string> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return std::move(row).take_failure();
    if (!*row) return ids;
    ids.push_back(stmt->column_text(0));
  }
}

// One remaining version is enough to keep the file row. With a count of 0 the DELETE runs, and it
// also succeeds if the file row is already gone.
IoStatus timeline_archive_drop_file_if_empty(ArchiveConnection& conn, int64_t file_id) {
  auto count = SqliteStatement::prepare(conn.handle(), kFileVersionCountSql);
  if (!count.ok()) return std::move(count).take_failure();
  count->bind_int64(1, file_id);
  auto row = count->step();
  if (!row.ok()) return std::move(row).take_failure();
  if (*row && count->column_int64(0) > 0) return {};
  auto drop = SqliteStatement::prepare(conn.handle(), kDeleteFileRowSql);
  if (!drop.ok()) return std::move(drop).take_failure();
  drop->bind_int64(1, file_id);
  return drop->run();
}

IoResult<uint32_t> timeline_archive_remove_file(const AppState& state, std::string_view drive_id,
                                                std::string_view file_name) {
  // The session is opened inside the lambda, so each run of it works on a connection opened for
  // that run.
  return with_archive_repair(state, [&]() -> IoResult<uint32_t> {
    auto session = open_archive_session(state);
    if (!session.ok()) return std::move(session).take_failure();
    ArchiveConnection& conn = session->conn;
    return in_archive_transaction(conn, [&]() -> IoResult<uint32_t> {
      auto file_id = timeline_archive_file_id(conn, drive_id, file_name);
      if (!file_id.ok()) return std::move(file_id).take_failure();
      if (!file_id->has_value()) return uint32_t{0};
      auto ids = timeline_archive_file_version_ids(conn, **file_id);
      if (!ids.ok()) return std::move(ids).take_failure();
      uint32_t removed = 0;
      for (const auto& id : *ids) {
        auto deleted = timeline_archive_delete_version(conn, id);
        if (!deleted.ok()) return std::move(deleted).take_failure();
        // Versions reported as not deleted aren't counted. If such a row is still there, the count
        // in timeline_archive_drop_file_if_empty keeps the file row with it.
        if (*deleted) ++removed;
      }
      if (auto dropped = timeline_archive_drop_file_if_empty(conn, **file_id); !dropped.ok()) {
        return std::move(dropped).take_failure();
      }
      return removed;
    });
  });
}

}  // namespace kelvo::archive
