#include "archive/archive_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "archive/period_keys.h"
#include "archive/sqlite_statement.h"
#include "base/create_dirs.h"
#include "base/move_aside.h"
#include "core/data_paths.h"

namespace kelvo::archive {

// Run on each open, so every statement must tolerate what already exists. IF NOT EXISTS leaves an
// existing table exactly as it is: a column added to this text reaches new archives only, and
// older ones need a step such as ensure_version_column as well. timeline_versions has a text
// primary key and so keeps SQLite's implicit rowid, by which the annotation and title indexes
// refer to its rows. No trigger in these schemas feeds timeline_versions_fts, so whoever writes
// versions has to write its rows too.
const char* const kTimelineArchiveSchema =
    "CREATE TABLE IF NOT EXISTS timeline_meta (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS timeline_files (file_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "drive_id TEXT NOT NULL, file_name TEXT NOT NULL, stable_file_id TEXT, drive_name TEXT, "
    "UNIQUE(drive_id, file_name));"
    "CREATE TABLE IF NOT EXISTS timeline_versions (version_id TEXT PRIMARY KEY NOT NULL, "
    "file_id INTEGER NOT NULL REFERENCES timeline_files(file_id), ts_ms INTEGER NOT NULL, "
    "snapshot_rel TEXT NOT NULL DEFAULT '', thumb_rel TEXT NOT NULL DEFAULT '', storage_pool_id TEXT, "
    "cloud_version_id TEXT, materialization TEXT NOT NULL DEFAULT 'local_blob', reason TEXT NOT NULL DEFAULT '', "
    "reason_label TEXT NOT NULL DEFAULT '', size_bytes INTEGER NOT NULL DEFAULT 0, "
    "pinned INTEGER NOT NULL DEFAULT 0, note TEXT NOT NULL DEFAULT '', tags_json TEXT NOT NULL DEFAULT '[]', "
    "summary TEXT, is_milestone INTEGER NOT NULL DEFAULT 0, milestone_title TEXT, risk_detail TEXT, source TEXT, "
    "branch_id TEXT, saved_ms INTEGER, content_hash TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_timeline_versions_file_ts ON timeline_versions(file_id, ts_ms DESC);"
    "CREATE INDEX IF NOT EXISTS idx_timeline_versions_ts ON timeline_versions(ts_ms DESC);"
    "CREATE TABLE IF NOT EXISTS timeline_period_rollups (period_kind TEXT NOT NULL, period_key TEXT NOT NULL, "
    "version_count INTEGER NOT NULL DEFAULT 0, annotated_count INTEGER NOT NULL DEFAULT 0, "
    "min_ts INTEGER NOT NULL DEFAULT 0, max_ts INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (period_kind, period_key));"
    "CREATE VIRTUAL TABLE IF NOT EXISTS timeline_versions_fts USING fts5(version_id UNINDEXED, "
    "drive_id UNINDEXED, file_name, note, tags, reason, summary, cloud_version_id, "
    "tokenize='unicode61 remove_diacritics 0');";

// Made after the saved_ms column, which an older archive gains only when opened.
constexpr const char* kShownTimeIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_timeline_versions_shown ON timeline_versions(COALESCE(NULLIF(saved_ms, 0), ts_ms) "
    "DESC);";

// Has no IF NOT EXISTS because ensure_index_table runs it only when the table is absent. The
// closing INSERT takes in the versions already stored, and the triggers carry on from there. An
// update is a delete and an insert under the same rowid, and only for the columns named, so
// changing pinned, for instance, leaves the index alone. milestone_title is the one indexed column
// that may be NULL, hence its COALESCE.
const char* const kTimelineAnnotationIndexSchema =
    "CREATE VIRTUAL TABLE timeline_annotation_trigrams USING fts5(note, tags_json, milestone_title, reason_label, "
    "reason, tokenize='trigram');"
    "CREATE TRIGGER timeline_annotation_trigrams_insert AFTER INSERT ON timeline_versions BEGIN "
    "INSERT INTO timeline_annotation_trigrams(rowid, note, tags_json, milestone_title, reason_label, reason) "
    "VALUES (NEW.rowid, NEW.note, NEW.tags_json, COALESCE(NEW.milestone_title, ''), NEW.reason_label, NEW.reason); "
    "END;"
    "CREATE TRIGGER timeline_annotation_trigrams_delete AFTER DELETE ON timeline_versions BEGIN "
    "DELETE FROM timeline_annotation_trigrams WHERE rowid = OLD.rowid; END;"
    "CREATE TRIGGER timeline_annotation_trigrams_update AFTER UPDATE OF note, tags_json, milestone_title, "
    "reason_label, reason ON timeline_versions BEGIN "
    "DELETE FROM timeline_annotation_trigrams WHERE rowid = OLD.rowid; "
    "INSERT INTO timeline_annotation_trigrams(rowid, note, tags_json, milestone_title, reason_label, reason) "
    "VALUES (NEW.rowid, NEW.note, NEW.tags_json, COALESCE(NEW.milestone_title, ''), NEW.reason_label, NEW.reason); "
    "END;"
    "INSERT INTO timeline_annotation_trigrams(rowid, note, tags_json, milestone_title, reason_label, reason) "
    "SELECT rowid, note, tags_json, COALESCE(milestone_title, ''), reason_label, reason FROM timeline_versions;";

// Names are indexed with char(92), the backslash, turned into a slash, so a\b.txt is stored as
// a/b.txt; a search term needs the same replacement to match. The insert trigger, the update
// trigger and the first fill must keep the same expression, or rows would differ by when they were
// written. The index rowid is file_id, which is why the update trigger watches that column as
// well.
const char* const kTimelineFileNameIndexSchema =
    "CREATE VIRTUAL TABLE timeline_file_name_trigrams USING fts5(file_name, tokenize='trigram');"
    "CREATE TRIGGER timeline_file_name_trigrams_insert AFTER INSERT ON timeline_files BEGIN "
    "INSERT INTO timeline_file_name_trigrams(rowid, file_name) VALUES (NEW.file_id, replace(NEW.file_name, char(92), '/')); "
    "END;"
    "CREATE TRIGGER timeline_file_name_trigrams_delete AFTER DELETE ON timeline_files BEGIN "
    "DELETE FROM timeline_file_name_trigrams WHERE rowid = OLD.file_id; END;"
    "CREATE TRIGGER timeline_file_name_trigrams_update AFTER UPDATE OF file_id, file_name ON timeline_files BEGIN "
    "DELETE FROM timeline_file_name_trigrams WHERE rowid = OLD.file_id; "
    "INSERT INTO timeline_file_name_trigrams(rowid, file_name) VALUES (NEW.file_id, replace(NEW.file_name, char(92), '/')); "
    "END;"
    "INSERT INTO timeline_file_name_trigrams(rowid, file_name) "
    "SELECT file_id, replace(file_name, char(92), '/') FROM timeline_files;";

// Splits titles into whole words, unlike the trigram tables, which match pieces of text. With
// remove_diacritics 0 an accented letter stays distinct from its plain form. A version without a
// title still gets a row, holding an empty string.
const char* const kTimelineMilestoneTitleIndexSchema =
    "CREATE VIRTUAL TABLE timeline_milestone_title_words USING fts5(milestone_title, "
    "tokenize='unicode61 remove_diacritics 0');"
    "CREATE TRIGGER timeline_milestone_title_words_insert AFTER INSERT ON timeline_versions BEGIN "
    "INSERT INTO timeline_milestone_title_words(rowid, milestone_title) "
    "VALUES (NEW.rowid, COALESCE(NEW.milestone_title, '')); END;"
    "CREATE TRIGGER timeline_milestone_title_words_delete AFTER DELETE ON timeline_versions BEGIN "
    "DELETE FROM timeline_milestone_title_words WHERE rowid = OLD.rowid; END;"
    "CREATE TRIGGER timeline_milestone_title_words_update AFTER UPDATE OF milestone_title ON timeline_versions BEGIN "
    "DELETE FROM timeline_milestone_title_words WHERE rowid = OLD.rowid; "
    "INSERT INTO timeline_milestone_title_words(rowid, milestone_title) "
    "VALUES (NEW.rowid, COALESCE(NEW.milestone_title, '')); END;"
    "INSERT INTO timeline_milestone_title_words(rowid, milestone_title) "
    "SELECT rowid, COALESCE(milestone_title, '') FROM timeline_versions;";

// Nothing here fills the table or adds a row for a new file, so a reader must cope with a file
// that has none. The trigger only removes a file's facts together with the file.
const char* const kTimelineFileFactsSchema =
    "CREATE TABLE timeline_file_facts (file_id INTEGER PRIMARY KEY NOT NULL, thumb_frame_w INTEGER, "
    "thumb_frame_h INTEGER, branch_types_json TEXT NOT NULL DEFAULT '{}');"
    "CREATE TRIGGER timeline_file_facts_delete AFTER DELETE ON timeline_files BEGIN "
    "DELETE FROM timeline_file_facts WHERE file_id = OLD.file_id; END;";

namespace {

// Adds an index table (with what the archive holds) when the archive lacks it: all of
// it or nothing, in one savepoint. An archive that has it is only read.
IoStatus ensure_index_table(ArchiveConnection& conn, const char* table_sql_name, const char* schema) {
  // Virtual tables are also listed in sqlite_master with type 'table', so one query serves the FTS
  // tables and the plain facts table.
  auto present =
      SqliteStatement::prepare(conn.handle(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!present.ok()) return std::move(present).take_failure();
  present->bind_text(1, table_sql_name);
  auto row = present->step();
  if (!row.ok()) return std::move(row).take_failure();
  // The table's presence stands for its triggers and first fill too, which holds because they are
  // made in the same savepoint. A later change to a schema text therefore does not reach archives
  // that already have the table.
  if (*row) return {};
  // A savepoint works inside a transaction as well as outside one, where BEGIN would fail if one
  // were already open.
  if (auto begun = sqlite_exec(conn.handle(), "SAVEPOINT timeline_index_table"); !begun.ok()) return begun;
  // ROLLBACK TO undoes the work but leaves the savepoint open, so the RELEASE after it is what
  // ends it. The result of that cleanup is dropped in favour of the schema's own error.
  if (auto made = sqlite_exec(conn.handle(), schema); !made.ok()) {
    (void)sqlite_exec(conn.handle(), "ROLLBACK TO timeline_index_table; RELEASE timeline_index_table");
    return made;
  }
  return sqlite_exec(conn.handle(), "RELEASE timeline_index_table");
}

// Adds a column to timeline_versions when an older archive lacks it (its rows read it
// as NULL). An archive that has it is only read.
IoStatus ensure_version_column(ArchiveConnection& conn, std::string_view column, std::string_view definition) {
  auto present = SqliteStatement::prepare(conn.handle(),
                                          "SELECT 1 FROM pragma_table_info('timeline_versions') WHERE name = ?1");
  if (!present.ok()) return std::move(present).take_failure();
  present->bind_text(1, column);
  auto row = present->step();
  if (!row.ok()) return std::move(row).take_failure();
  if (*row) return {};
  // A column name and type cannot be bound as parameters, so they are joined into the statement;
  // pass only constants from the code, never outside text.
  const std::string alter =
      "ALTER TABLE timeline_versions ADD COLUMN " + std::string(column) + " " + std::string(definition);
  return sqlite_exec(conn.handle(), alter.c_str());
}

// Adds the content_hash column to an older archive, in one write transaction taken
// at once (a second process opening the same older archive waits, then finds the
// column): the column, and when the archive already holds versions the
// kContentHashFillMetaKey row that has their hashes filled from the documents
// (archive/content_hash_fill.h). An archive that has the column is only read.
IoStatus ensure_content_hash_column(ArchiveConnection& conn) {
  // Asked twice: once without a write lock, so that an up-to-date archive costs only a read, and
  // again inside the transaction, where the answer can no longer change under us.
  const auto present = [&]() -> IoResult<bool> {
    auto stmt = SqliteStatement::prepare(
        conn.handle(), "SELECT 1 FROM pragma_table_info('timeline_versions') WHERE name = 'content_hash'");
    if (!stmt.ok()) return std::move(stmt).take_failure();
    return stmt->step();
  };
  auto before = present();
  if (!before.ok()) return std::move(before).take_failure();
  if (*before) return {};
  // BEGIN does not nest, so an archive that lacks the column must not be brought up to date inside
  // a caller's open transaction.
  if (auto begun = sqlite_exec(conn.handle(), "BEGIN IMMEDIATE"); !begun.ok()) return begun;
  auto added = [&]() -> IoStatus {
    auto now = present();
    if (!now.ok()) return std::move(now).take_failure();
    // Another process added the column between the first look and the lock. This counts as
    // success, and the COMMIT below ends a transaction that changed nothing.
    if (*now) return {};
    if (auto altered = sqlite_exec(conn.handle(), "ALTER TABLE timeline_versions ADD COLUMN content_hash TEXT");
        !altered.ok()) {
      return altered;
    }
    // The SELECT yields its one row only if a version exists, so an archive without versions gets
    // no mark and has nothing to fill. OR REPLACE sets a mark left from before back to '0'.
    auto mark = SqliteStatement::prepare(conn.handle(),
                                         "INSERT OR REPLACE INTO timeline_meta(key, value) "
                                         "SELECT ?1, '0' WHERE EXISTS (SELECT 1 FROM timeline_versions)");
    if (!mark.ok()) return std::move(mark).take_failure();
    mark->bind_text(1, kContentHashFillMetaKey);
    return mark->run();
  }();
  // SQLite's schema changes are transactional, so this takes back the column along with the mark.
  // A column kept without its mark would look complete on the next open, and the old versions'
  // hashes would not be filled.
  if (!added.ok()) {
    (void)sqlite_exec(conn.handle(), "ROLLBACK");
    return added;
  }
  return sqlite_exec(conn.handle(), "COMMIT");
}

}  // namespace

// The flag is read only once the mutex is held, so a caller that waited sees a poisoning that
// happened meanwhile. On that path no Guard exists to release the mutex, so it is unlocked by hand
// before the failure is returned.
IoResult<ArchiveLock::Guard> ArchiveLock::lock() {
  mutex_.lock();
  if (poisoned_.load()) {
    mutex_.unlock();
    return failure(IoError::with_message(IoErrorKind::other, std::string(kTimelineArchivePoisoned)));
  }
  return Guard(this);
}

// States whose services hold no ArchiveLock share one lock for the whole process, whatever their
// data roots. Neither lock reaches other processes; against those the archive relies on SQLite's
// own locking and the busy timeout.
ArchiveLock& timeline_archive_lock_of(const AppState& state) {
  if (state.services) {
    if (auto* installed = state.services->find<ArchiveLock>()) return *installed;
  }
  static ArchiveLock process_lock;
  return process_lock;
}

IoResult<ArchiveLock::Guard> timeline_archive_lock(const AppState& state) {
  return timeline_archive_lock_of(state).lock();
}

// Closes the connection held so far before taking over the other one, whose handle is left null.
// The statement cache moves with the handle because its statements belong to it. Without the self
// check, close() would destroy the very handle about to be kept.
ArchiveConnection& ArchiveConnection::operator=(ArchiveConnection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    statements_ = std::move(other.statements_);
  }
  return *this;
}

// The cache is created on first use and tied to the current handle; close() drops it, so it does
// not outlive that handle.
IoResult<StatementLease> ArchiveConnection::statement(std::string_view sql) {
  if (!statements_) statements_ = std::make_unique<StatementCache>(db_);
  return statements_->lease(sql);
}

// Cached statements go before the handle they were prepared on. sqlite3_close_v2 also accepts a
// handle with statements still unfinalized and frees it after the last of them. Clearing db_ makes
// a second call do nothing.
void ArchiveConnection::close() {
  statements_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

IoResult<std::filesystem::path> timeline_archive_path(const std::filesystem::path& data_root) {
  return resolve_data_path(data_root, kTimelineArchiveRel);
}

// The steps run in order and stop at the first failure; the next open starts again from the top,
// and what is already present is skipped. The columns come before whatever reads them, and the
// version is recorded last, so an upgrade that stopped half-way is not marked as current.
IoStatus timeline_archive_ensure_schema(ArchiveConnection& conn) {
  if (auto schema = sqlite_exec(conn.handle(), kTimelineArchiveSchema); !schema.ok()) return schema;
  // The time a version's file was saved, which archives made before it was kept lack.
  if (auto saved = ensure_version_column(conn, "saved_ms", "INTEGER"); !saved.ok()) return saved;
  // Each version's content hash, which archives made before it was kept lack.
  if (auto hashes = ensure_content_hash_column(conn); !hashes.ok()) return hashes;
  // The indexed time is saved_ms unless that is NULL or 0, then ts_ms: 900 and 1000 give 900,
  // while 0 and 1000 give 1000. SQLite uses an index on an expression only for queries that write
  // the same expression, so the two have to change together.
  if (auto shown = sqlite_exec(conn.handle(), kShownTimeIndexSql); !shown.ok()) return shown;
  if (auto rollups = timeline_archive_rollups_by_shown_time(conn); !rollups.ok()) return rollups;
  if (auto index = ensure_index_table(conn, "timeline_annotation_trigrams", kTimelineAnnotationIndexSchema);
      !index.ok()) {
    return index;
  }
  if (auto index = ensure_index_table(conn, "timeline_file_name_trigrams", kTimelineFileNameIndexSchema);
      !index.ok()) {
    return index;
  }
  if (auto index = ensure_index_table(conn, "timeline_milestone_title_words", kTimelineMilestoneTitleIndexSchema);
      !index.ok()) {
    return index;
  }
  if (auto facts = ensure_index_table(conn, "timeline_file_facts", kTimelineFileFactsSchema); !facts.ok()) {
    return facts;
  }
  auto current = SqliteStatement::prepare(conn.handle(), kTimelineArchiveSchemaVersionReadSql);
  if (!current.ok()) return std::move(current).take_failure();
  auto row = current->step();
  if (!row.ok()) return std::move(row).take_failure();
  // With the version already recorded, this step writes nothing.
  if (*row && current->column_text(0) == kTimelineArchiveSchemaVersion) return {};
  auto stmt = SqliteStatement::prepare(conn.handle(), kTimelineArchiveSchemaVersionSql);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  stmt->bind_text(1, kTimelineArchiveSchemaVersion);
  return stmt->run();
}

namespace {

// One open; `busy` tells whether it failed because another connection holds the
// database locked (past the busy timeout).
IoResult<ArchiveConnection> open_archive_once(const std::filesystem::path& data_root, bool& busy) {
  busy = false;
  auto path = timeline_archive_path(data_root);
  if (!path.ok()) return std::move(path).take_failure();
  if (path->has_parent_path()) {
    if (auto made = create_dir_all(path->parent_path()); !made.ok()) return std::move(made).take_failure();
  }
  // A new archive is made private to the user first: SQLite would make it 0644, and
  // it gives its journal and WAL files the database file's mode.
  if (const int made = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); made >= 0) {
    ::close(made);
  }
  sqlite3* db = nullptr;
  // The empty file made above opens as a new database, since SQLite accepts a zero-length file as
  // one. NOMUTEX leaves out SQLite's per-connection mutex, so two threads must not use one
  // connection at the same time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path->c_str(), &db, flags, nullptr);
  ArchiveConnection conn(db);  // closes a handle of a failed open too
  // Masking with 0xff reduces an extended result code to its primary one, so SQLITE_BUSY_SNAPSHOT,
  // 517, counts as SQLITE_BUSY, 5. A null handle means SQLite could not allocate one. The error is
  // built while conn still holds the handle open.
  auto failed = [&]() {
    const int code = db ? (sqlite3_errcode(db) & 0xff) : SQLITE_NOMEM;
    busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
    return failure(sqlite_error(db));
  };
  if (rc != SQLITE_OK) return failed();
  sqlite3_busy_timeout(db, kTimelineArchiveBusyTimeoutMs);
  if (auto pragmas = sqlite_exec(db, kTimelineArchivePragmas); !pragmas.ok()) return failed();
  if (auto schema = timeline_archive_ensure_schema(conn); !schema.ok()) return failed();
  return conn;
}

}  // namespace

// A single attempt that creates a missing archive but never resets one; a caller sees the busy
// case only through the error itself.
IoResult<ArchiveConnection> timeline_archive_open(const std::filesystem::path& data_root) {
  bool busy = false;
  return open_archive_once(data_root, busy);
}

namespace {

// timeline_archive_connection; with `reset_damaged` false a damaged file's error is
// returned instead of the reset.
IoResult<ArchiveConnection> archive_connection(const std::filesystem::path& data_root, bool reset_damaged) {
  bool busy = false;
  auto first = open_archive_once(data_root, busy);
  if (first.ok()) return first;
  // A database another process holds locked is not broken: the operation fails with
  // the busy error and the file stays.
  if (busy) return first;
  if (!reset_damaged && sqlite_error_is_damage(first.error())) return first;
  std::fprintf(stderr, "timeline_archive open failed (%s); resetting db\n", first.error().message.c_str());
  auto path = timeline_archive_path(data_root);
  if (!path.ok()) return std::move(path).take_failure();
  if (auto kept = timeline_archive_move_aside_files(*path); !kept.ok()) return std::move(kept).take_failure();
  // The second open goes straight to the single attempt, so a failure here is returned and cannot
  // start another round of resets.
  return timeline_archive_open(data_root);
}

}  // namespace

// Sets a damaged archive aside and returns a new one in its place, whereas open_archive_session
// hands the damage error to its caller.
IoResult<ArchiveConnection> timeline_archive_connection(const std::filesystem::path& data_root) {
  return archive_connection(data_root, true);
}

// Only a regular file is moved aside; a symbolic link is not followed, and the deletion below
// removes the link itself. The WAL and shared-memory files are deleted rather than kept, because a
// new database must not find those of the old one beside it. If the move fails, nothing is
// deleted. `kept` is written only when a file was moved.
IoStatus timeline_archive_move_aside_files(const std::filesystem::path& db_path, std::filesystem::path* kept) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(db_path, ec))) {
    auto moved = move_aside(db_path, "corrupt");
    if (!moved.ok()) return failure(IoError::with_message(IoErrorKind::other, moved.error().message));
    std::fprintf(stderr, "timeline_archive kept aside as %s\n", moved->filename().c_str());
    if (kept != nullptr) *kept = *moved;
  }
  return timeline_archive_delete_files(db_path);
}

IoStatus timeline_archive_delete_files(const std::filesystem::path& db_path) {
  const std::filesystem::path paths[] = {db_path, db_path.string() + "-wal", db_path.string() + "-shm"};
  for (const auto& path : paths) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::exists(status)) continue;
    // remove returning false without an error means the file went away in the meantime, which is
    // as good as deleting it. A real error stops the loop and leaves the remaining files.
    if (!std::filesystem::remove(path, ec) && ec) {
      return failure(IoError::with_message(IoErrorKind::other, IoError::from_errno(ec.value()).message));
    }
  }
  return {};
}

// Deletes the archive without keeping a copy, then opens it once so that the empty schema exists
// on return. It takes no archive lock itself, so a caller that shares the archive with sessions
// has to hold it.
IoStatus timeline_archive_reset(const std::filesystem::path& data_root) {
  auto path = timeline_archive_path(data_root);
  if (!path.ok()) return std::move(path).take_failure();
  if (auto deleted = timeline_archive_delete_files(*path); !deleted.ok()) return deleted;
  auto conn = timeline_archive_connection(data_root);
  if (!conn.ok()) return std::move(conn).take_failure();
  return {};
}

// The lock comes before the open because opening can alter the schema or replace the file, which
// must not happen under another session of this process. It stays with the returned session, so
// keep sessions short and do not open a second one while holding the first.
IoResult<ArchiveSession> open_archive_session(const AppState& state) {
  auto guard = timeline_archive_lock(state);
  if (!guard.ok()) return std::move(guard).take_failure();
  auto conn = archive_connection(state.root, false);
  if (!conn.ok()) return std::move(conn).take_failure();  // the guard releases as it ends
  return ArchiveSession{std::move(guard).value(), std::move(conn).value()};
}

}  // namespace kelvo::archive
