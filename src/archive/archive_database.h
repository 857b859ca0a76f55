// The timeline archive's database: Metadata/timeline_archive.db under the data root, an
// SQLite 3 database with FTS5 that indexes every version of every tracked file. The
// history documents stay the source of truth; this file may be thrown away and built
// again from them at any time.
//
// Access pattern of every archive operation: take the archive lock, open a connection,
// run its statements (in one transaction when it writes, archive/archive_transaction.h),
// close the connection, release the lock. ArchiveSession does the first two and undoes
// them in reverse order. No connection outlives its operation or is shared between
// threads. The lock is not re-entrant: functions that take a connection never lock.
//
// Lock order: the I/O lock, then the history index lock, then a file's stripe, then the
// archive catalog lock (released before the next), then this archive lock, innermost.
// Only a real fault poisons it (an exception unwinding through a holder); an SQLite
// error is returned as a value and leaves the lock usable.
#pragma once

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "archive/statement_cache.h"
#include "base/io_error.h"
#include "core/app_state.h"

struct sqlite3;

namespace kelvo::archive {

inline constexpr std::string_view kTimelineArchiveRel = "Metadata/timeline_archive.db";
inline constexpr std::string_view kTimelineArchiveSchemaVersion = "1";
inline constexpr int kTimelineArchiveBusyTimeoutMs = 5000;
// The time a version is shown with, over the version row aliased `v`: when its file was
// saved, else (a row recorded before that was kept) when it was captured. Date filters
// and periods use it; the capture order, retention and paging keep ts_ms. The schema
// keeps an index over the same expression, so a range on it stays indexed.
inline constexpr const char* kShownTimeSql = "COALESCE(NULLIF(v.saved_ms, 0), v.ts_ms)";
// The same over an unaliased timeline_versions row.
inline constexpr const char* kShownTimeColumnSql = "COALESCE(NULLIF(saved_ms, 0), ts_ms)";
// The timeline_meta key present once the period roll-ups count versions by their shown
// time; an archive without it has them rebuilt from its rows when opened.
inline constexpr std::string_view kRollupsByShownTimeKey = "rollups_by_saved_time";
// The timeline_meta key of an archive that gained the content_hash column while it
// held versions: its value is the last file id whose rows were filled from their
// documents ("0": none yet); the row goes once every file's rows are filled
// (archive/content_hash_fill.h). An archive made with the column has none.
inline constexpr std::string_view kContentHashFillMetaKey = "content_hash_fill_after";
inline constexpr std::string_view kTimelineArchivePoisoned = "timeline_archive lock poisoned";
inline constexpr std::string_view kTimelineWipeRefused =
    "timeline_archive_wipe_dev requires debug build or KELVO_ALLOW_TIMELINE_WIPE=1";
inline constexpr const char* kTimelineWipeEnv = "KELVO_ALLOW_TIMELINE_WIPE";

// Run right after opening, one batch. A statement's own journal and the sorts of a
// query stay in memory: on disk each multi-row write inside a transaction (the
// full-text triggers of a batch's rows) made and wrote a temporary file of its own.
// A batch of versions touches more pages than SQLite's default 2 MB cache holds.
inline constexpr const char* kTimelineArchivePragmas =
    "PRAGMA journal_mode=DELETE; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-16384;";
// The seven schema statements, one batch, idempotent.
extern const char* const kTimelineArchiveSchema;
// Beside them, the index of the texts the file search reads: a trigram full-text
// table (rowid = the version row's rowid; note, tags JSON, milestone title or '',
// reason label, reason) kept by triggers on timeline_versions, so every writer keeps
// it in its own transaction; filled from the versions when it is created.
extern const char* const kTimelineAnnotationIndexSchema;
// And the index of file names: a trigram full-text table (rowid = the file's id; its
// name with backslashes read as slashes) kept by triggers on timeline_files, filled
// from the files when it is created.
extern const char* const kTimelineFileNameIndexSchema;
// And the index of milestone titles the version search reads beside
// timeline_versions_fts: a full-text table of the same words (unicode61; rowid = the
// version row's rowid; the title or '') kept by triggers on timeline_versions, filled
// from the versions when it is created (an archive made before it gets it on opening).
extern const char* const kTimelineMilestoneTitleIndexSchema;
// And the facts of each file that reads take instead of its history document
// (archive/archive_file_facts.h): its previews' frame and its branch types, one row per
// file (file_id = the file's id), dropped with the file's row by a trigger; empty when
// it is created (an archive made before it gets it on opening, and each file's facts at
// its next sync).
extern const char* const kTimelineFileFactsSchema;
// Read after the schema on every open.
inline constexpr const char* kTimelineArchiveSchemaVersionReadSql =
    "SELECT value FROM timeline_meta WHERE key = 'schema_version'";
// Written after the schema when the row is missing or holds another value (so a read
// of the archive is no write), ?1 = kTimelineArchiveSchemaVersion.
inline constexpr const char* kTimelineArchiveSchemaVersionSql =
    "INSERT OR REPLACE INTO timeline_meta(key, value) VALUES('schema_version', ?1)";

// The archive lock: one mutex for every access to the archive, with a poisoned mark set
// when a holder ends abnormally (an exception unwinds through its guard). Once
// poisoned, every later lock() fails; nothing clears the mark.
class ArchiveLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
        exceptions_ = other.exceptions_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    // True while the lock is held through this guard.
    explicit operator bool() const { return lock_ != nullptr; }
    // Releases early; poisons the lock when an exception is unwinding past the holder.
    void release() {
      if (!lock_) return;
      if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_.store(true);
      lock_->mutex_.unlock();
      lock_ = nullptr;
    }

   private:
    friend class ArchiveLock;
    explicit Guard(ArchiveLock* lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
    ArchiveLock* lock_ = nullptr;
    int exceptions_ = 0;
  };

  // Waits for the lock. Fails with kTimelineArchivePoisoned (kind other) when poisoned.
  IoResult<Guard> lock();
  bool poisoned() const { return poisoned_.load(); }
  // Sets the mark, as an abnormal end of a holder does.
  void mark_poisoned() { poisoned_.store(true); }

  // The device and inode of the archive file that the last repair of a damaged archive
  // through this lock made (archive_repair.h), so that it is not rebuilt again in a
  // loop. Read and written only while the lock is held.
  std::optional<std::pair<uint64_t, uint64_t>> rebuilt_after_damage;

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// The archive lock of `state`: the one installed in its services
// (Services::provide<ArchiveLock>), else the one of the process.
ArchiveLock& timeline_archive_lock_of(const AppState& state);
// Takes that lock; its error when poisoned.
IoResult<ArchiveLock::Guard> timeline_archive_lock(const AppState& state);

// An open database handle, closed when it ends, with the statements it keeps prepared.
class ArchiveConnection {
 public:
  ArchiveConnection() = default;
  explicit ArchiveConnection(sqlite3* db) : db_(db) {}
  ArchiveConnection(ArchiveConnection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), statements_(std::move(other.statements_)) {}
  ArchiveConnection& operator=(ArchiveConnection&& other) noexcept;
  ArchiveConnection(const ArchiveConnection&) = delete;
  ArchiveConnection& operator=(const ArchiveConnection&) = delete;
  ~ArchiveConnection() { close(); }

  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  // The kept statement of `sql` for one use (archive/statement_cache.h): prepared on
  // the first use on this connection, reset and cleared when the lease ends. Every
  // lease ends before the connection closes.
  IoResult<StatementLease> statement(std::string_view sql);
  // Finalises the kept statements and closes now (sqlite3_close_v2); later calls do
  // nothing.
  void close();

 private:
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> statements_;
};

// The full path of the database file under `data_root` (resolve_data_path).
IoResult<std::filesystem::path> timeline_archive_path(const std::filesystem::path& data_root);

// Opens the database (creating the Metadata folder and the file when missing):
// read-write, create, URI names, no per-connection mutex, a 5000 ms busy timeout; then
// the PRAGMAs and the schema. The folder's creation error is returned unchanged;
// database failures carry the library's text. No reset on failure.
IoResult<ArchiveConnection> timeline_archive_open(const std::filesystem::path& data_root);

// Runs the seven schema statements as one batch, adds the columns an older archive
// lacks (saved_ms; content_hash, marked for its fill with kContentHashFillMetaKey),
// adds the annotation index and the
// file-name index when missing (an archive made before them gets them filled), then writes the schema version
// when it is missing or another.
// The database error of the first statement that failed.
IoStatus timeline_archive_ensure_schema(ArchiveConnection& conn);

// timeline_archive_open; when that fails, one line on standard error
// "timeline_archive open failed (<error>); resetting db", the database files put out of
// the way (timeline_archive_move_aside_files; its error is returned instead) and one
// more open, whose result is returned.
// A database that stays locked by another connection past the busy timeout is not
// reset: its busy error is returned and the file stays.
IoResult<ArchiveConnection> timeline_archive_connection(const std::filesystem::path& data_root);

// The database file, when it is a regular file, renamed to "<name>.corrupt.<pid>.<ms>"
// beside it (a line on standard error names it; `kept`, when given, gets its path),
// so a database that cannot be opened is kept, never deleted; then
// timeline_archive_delete_files for its companions ("-wal", "-shm") and anything that
// is not a regular file in its place.
IoStatus timeline_archive_move_aside_files(const std::filesystem::path& db_path,
                                           std::filesystem::path* kept = nullptr);

// Removes the database file and its "-wal" and "-shm" companions where they exist
// (never "-journal"); the first removal that fails is returned (kind other, its text).
IoStatus timeline_archive_delete_files(const std::filesystem::path& db_path);

// Deletes the database files and creates an empty archive with the schema. The caller
// holds the archive lock (the rebuild, the wipes).
IoStatus timeline_archive_reset(const std::filesystem::path& data_root);

// The archive lock and a connection of one operation; the connection is closed before
// the lock is released.
struct ArchiveSession {
  ArchiveLock::Guard guard;
  ArchiveConnection conn;
};
// Takes the lock of `state`, then a connection to its data root's archive
// (timeline_archive_connection, except that a file SQLite finds damaged on opening is
// not reset here: its error, kind invalid_data, is returned for the operation's repair,
// archive_repair.h). The lock's or the connection's error; on a connection error the
// lock is released again.
IoResult<ArchiveSession> open_archive_session(const AppState& state);

// The developer wipe. True in a development build (CMake's Debug); otherwise exactly
// when KELVO_ALLOW_TIMELINE_WIPE passes timeline_wipe_env_allows.
bool timeline_wipe_allowed();
// The environment rule: the value is valid UTF-8 and is "1" or four letters spelling
// "true" in any ASCII case. Nothing trimmed; absent (null) or empty is false.
bool timeline_wipe_env_allows(const char* value);
// True in a development build (CMake's Debug), where every wipe is allowed.
bool timeline_wipe_debug_build();

// Refused (kind permission_denied, kTimelineWipeRefused) unless allowed, touching
// nothing; otherwise resets the archive under the archive lock.
IoStatus timeline_archive_wipe_db(const AppState& state);
// The same refusal; then the reset under the lock (its failure ends the wipe), and after
// the lock is released: removes the activity catalogue, History/history_index.json and
// History/local where they exist (the first failure is returned), and recreates the data
// layout. The pending ledger and the storage pools stay.
IoStatus timeline_archive_wipe_full(const AppState& state);

}  // namespace kelvo::archive
