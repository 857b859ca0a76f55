/*
 * Gives archive rows without a content hash the one their history document holds, in batches that
 * can stop and be taken up by a later call. Each round reads the pending row and the next files in
 * one archive session, reads the documents after that session has ended, then opens a second
 * session that writes the hashes and the row's new value together. The pending row in
 * timeline_meta is the only progress kept between rounds, so a fill cut short repeats just the
 * batch it had not yet written.
 */
#include "archive/content_hash_fill.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_database.h"
#include "archive/archive_transaction.h"
#include "archive/file_history_lookup.h"
#include "archive/sqlite_statement.h"
#include "base/clock.h"
#include "history/chunks/version_content.h"
#include "history/location/storage_pool_resolution.h"

namespace kelvo::archive {
namespace {

struct FileRow {
  int64_t file_id = 0;
  std::string drive_id;
  std::string file_name;
};

struct HashOfRow {
  int64_t file_id = 0;
  std::string version_id;
  std::string hash;
};

// The fill's row: the last file id filled; none when no fill is pending.
IoResult<std::optional<int64_t>> fill_cursor(ArchiveConnection& conn) {
  // The value is stored as text (write_batch binds a string), so the cast makes it a number; text
  // that does not start with a number casts to 0.
  auto stmt = SqliteStatement::prepare(conn.handle(), "SELECT CAST(value AS INTEGER) FROM timeline_meta WHERE key = ?1");
  if (!stmt.ok()) return std::move(stmt).take_failure();
  stmt->bind_text(1, kContentHashFillMetaKey);
  auto row = stmt->step();
  if (!row.ok()) return std::move(row).take_failure();
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(stmt->column_int64(0));
}

// The next batch of files after `after`, in file id order; none once the pending row
// is gone (another fill ended it).
IoResult<std::optional<std::vector<FileRow>>> next_files(const AppState& state) {
  auto session = open_archive_session(state);
  if (!session.ok()) return std::move(session).take_failure();
  auto cursor = fill_cursor(session->conn);
  if (!cursor.ok()) return std::move(cursor).take_failure();
  if (!*cursor) return std::optional<std::vector<FileRow>>();
  // Paging by the last id instead of an offset keeps the batches in step when files come or go
  // between two transactions.
  auto stmt = SqliteStatement::prepare(
      session->conn.handle(),
      "SELECT file_id, drive_id, file_name FROM timeline_files WHERE file_id > ?1 ORDER BY file_id LIMIT ?2");
  if (!stmt.ok()) return std::move(stmt).take_failure();
  stmt->bind_int64(1, **cursor).bind_int64(2, kContentHashFillBatchFiles);
  std::vector<FileRow> files;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return std::move(row).take_failure();
    if (!*row) break;
    files.push_back({stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2)});
  }
  // An empty list differs from none: the row is still pending but no file is left, which tells the
  // caller to have write_batch delete it.
  return std::optional<std::vector<FileRow>>(std::move(files));
}

// Writes the hashes and moves the row on to `last_file_id` (0 with no file left: the
// row goes), in one transaction. The rows that gained their hash.
IoResult<uint32_t> write_batch(const AppState& state, const std::vector<HashOfRow>& hashes,
                               std::optional<int64_t> last_file_id) {
  auto session = open_archive_session(state);
  if (!session.ok()) return std::move(session).take_failure();
  ArchiveConnection& conn = session->conn;
  uint32_t filled = 0;
  auto written = in_archive_transaction(conn, [&]() -> IoStatus {
    // The IS NULL test keeps a hash that a sync wrote after the batch was listed; such a row
    // counts no change, so `filled` holds just the rows gained here.
    auto update = conn.statement(
        "UPDATE timeline_versions SET content_hash = ?1 WHERE version_id = ?2 AND file_id = ?3 AND content_hash IS NULL");
    if (!update.ok()) return std::move(update).take_failure();
    for (const HashOfRow& row : hashes) {
      (*update)->reset();
      (*update)->bind_text(1, row.hash).bind_text(2, row.version_id).bind_int64(3, row.file_id);
      if (auto done = (*update)->run(); !done.ok()) return done;
      filled += static_cast<uint32_t>((*update)->changes());
    }
    // An UPDATE, not an insert: if another fill has deleted the row meanwhile, this changes
    // nothing and does not bring the fill back to life.
    auto mark = SqliteStatement::prepare(conn.handle(), last_file_id
                                                            ? "UPDATE timeline_meta SET value = ?2 WHERE key = ?1"
                                                            : "DELETE FROM timeline_meta WHERE key = ?1");
    if (!mark.ok()) return std::move(mark).take_failure();
    mark->bind_text(1, kContentHashFillMetaKey);
    if (last_file_id) mark->bind_text(2, std::to_string(*last_file_id));
    return mark->run();
  });
  if (!written.ok()) return std::move(written).take_failure();
  return filled;
}

}  // namespace

IoResult<ContentHashFill> timeline_archive_fill_content_hashes(const AppState& state,
                                                               std::chrono::milliseconds budget) {
  ContentHashFill fill;
  const auto start = state.services->clock->steady_now();
  std::optional<std::vector<std::filesystem::path>> roots;
  for (;;) {
    auto files = next_files(state);
    if (!files.ok()) return std::move(files).take_failure();
    if (!*files) {
      fill.done = true;
      return fill;
    }
    std::vector<HashOfRow> hashes;
    // Looked up once, at the first batch that has files, and kept for the later ones; the loop
    // below runs for a non-empty batch alone, so *roots then holds a value.
    if (!(*files)->empty() && !roots) roots = history::history_local_roots_with_recovery(state.root);
    for (const FileRow& file : **files) {
      ++fill.files;
      auto doc = resolve_archive_file_history_path(state.root, *roots, file.drive_id, file.file_name);
      // A file without a document still counts in `files` and is passed by the cursor, so its rows
      // keep their NULL hash and later calls do not try it again.
      if (!doc) continue;
      for (const history::LocalHistoryVersion& v : doc->versions) {
        if (auto hash = history::expected_content_sha256({"", std::nullopt, v.content_hash}))
          hashes.push_back({file.file_id, v.id, std::move(*hash)});
      }
    }
    // Taken from the files, not from the hashes, so a batch that yields no hash still moves on.
    // With a row value of 0 and file ids 1 to 130, the row goes to 64, 128 and 130, and a fourth,
    // empty batch deletes it.
    const std::optional<int64_t> last =
        (*files)->empty() ? std::nullopt : std::optional<int64_t>((*files)->back().file_id);
    auto written = write_batch(state, hashes, last);
    if (!written.ok()) return std::move(written).take_failure();
    fill.rows += *written;
    if (!last) {
      fill.done = true;
      return fill;
    }
    // Checked after the write, so even a budget of zero gets one batch done; a slow batch can
    // overrun the budget by its whole length.
    if (state.services->clock->steady_now() - start > budget) return fill;
  }
}

void timeline_archive_fill_content_hashes_at_start(const AppState& state) {
  auto filled = timeline_archive_fill_content_hashes(state);
  if (!filled.ok()) {
    std::fprintf(stderr, "timeline_archive content hash fill failed: %s\n", filled.error().message.c_str());
    return;
  }
  // Silent when nothing was pending, and also when a fill ended without gaining a row.
  if (filled->rows > 0 || !filled->done) {
    std::fprintf(stderr, "timeline_archive content hashes filled: %u rows of %u files%s\n", filled->rows,
                 filled->files, filled->done ? "" : " (goes on at the next start)");
  }
}

}  // namespace kelvo::archive
