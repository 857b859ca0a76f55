/*
 * Exercises the timeline archive, a SQLite database under the root's Metadata folder, through its
 * open, reset, lock and transaction calls. The plain open reports a bad file as an error, while
 * the connection call wraps it: when the open fails it logs, replaces the database and tries
 * again, except where the database is locked or its folder cannot be made. A session adds the lock
 * held by the state's services, so the lock tests go through `state_` and the others through the
 * root path. Outcomes are checked from outside as well, by SQL counts, files on disk and captured
 * stderr.
 */
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_database.h"
#include "archive/archive_transaction.h"
#include "archive/sqlite_statement.h"
#include "archive/archive_test_fixture.h"

namespace kelvo::testing {
namespace {

using namespace kelvo::archive;

// Restricts the query to the seven expected names, so further objects in the schema do not disturb
// the comparison, and sorts them so that the result can be compared as a list. A failed prepare is
// recorded as a test failure and gives an empty list.
std::vector<std::string> archive_object_names(ArchiveConnection& conn) {
  std::vector<std::string> names;
  auto stmt = SqliteStatement::prepare(
      conn.handle(),
      "SELECT name FROM sqlite_master WHERE name IN ('timeline_meta', 'timeline_files', 'timeline_versions', "
      "'idx_timeline_versions_file_ts', 'idx_timeline_versions_ts', 'timeline_period_rollups', "
      "'timeline_versions_fts') ORDER BY name");
  EXPECT_TRUE(stmt.ok());
  while (stmt.ok()) {
    auto row = stmt->step();
    // A step error ends the loop just as the last row does; the shortened list then fails the
    // caller's comparison.
    if (!row.ok() || !*row) break;
    names.push_back(stmt->column_text(0));
  }
  return names;
}

using ArchiveDatabaseTest = ArchiveTest;

TEST_F(ArchiveDatabaseTest, FirstOpenCreatesTheFolderTheSevenObjectsAndTheMetaRow) {
  // The folder must be absent beforehand, or the test would not show that the open creates it.
  ASSERT_FALSE(std::filesystem::exists(root_.path() / "Metadata"));
  auto conn = timeline_archive_open(root_.path());
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_TRUE(std::filesystem::is_regular_file(db_path()));
  EXPECT_EQ(archive_object_names(*conn),
            (std::vector<std::string>{"idx_timeline_versions_file_ts", "idx_timeline_versions_ts", "timeline_files",
                                      "timeline_meta", "timeline_period_rollups", "timeline_versions",
                                      "timeline_versions_fts"}));
  // The schema version, and the mark that its (empty) roll-ups count shown times.
  auto meta = SqliteStatement::prepare(conn->handle(), "SELECT key, value FROM timeline_meta ORDER BY key DESC");
  ASSERT_TRUE(meta.ok());
  // Descending key order puts "schema_version" ahead of "rollups_by_saved_time"; the third step,
  // returning false, proves there are exactly two rows.
  ASSERT_TRUE(*meta->step());
  EXPECT_EQ(meta->column_text(0), "schema_version");
  EXPECT_EQ(meta->column_text(1), "1");
  ASSERT_TRUE(*meta->step());
  EXPECT_EQ(meta->column_text(0), "rollups_by_saved_time");
  EXPECT_FALSE(*meta->step());
}

TEST_F(ArchiveDatabaseTest, ASecondOpenChangesNothingAndRewritesTheSchemaVersion) {
  { ASSERT_TRUE(timeline_archive_open(root_.path()).ok()); }
  exec("INSERT INTO timeline_files(drive_id, file_name) VALUES ('d', 'f')");
  // With no WHERE clause both meta rows become stale. The count of 2 further down shows that the
  // version is rewritten in its row, not added beside it.
  exec("UPDATE timeline_meta SET value = 'stale'");
  auto conn = timeline_archive_open(root_.path());
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(archive_object_names(*conn).size(), 7u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_files"), 1);
  EXPECT_EQ(text_of("SELECT value FROM timeline_meta WHERE key = 'schema_version'"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_meta"), 2);
}

// Every operation opens the archive: an open of a current archive writes nothing, so a
// read costs no journal sync.
TEST_F(ArchiveDatabaseTest, OpeningACurrentArchiveWritesNothing) {
  { ASSERT_TRUE(timeline_archive_open(root_.path()).ok()); }
  const auto modified = std::filesystem::last_write_time(db_path());
  auto conn = timeline_archive_open(root_.path());
  ASSERT_TRUE(conn.ok());
  // SQLite's counter covers rows inserted, updated or deleted on this connection but not schema
  // changes, so the file's modification time is compared too.
  EXPECT_EQ(sqlite3_total_changes(conn->handle()), 0);
  EXPECT_EQ(std::filesystem::last_write_time(db_path()), modified);
}

TEST_F(ArchiveDatabaseTest, AFileThatIsNotADatabaseIsReplacedAfterTheResettingLine) {
  std::filesystem::create_directories(db_path().parent_path());
  { std::ofstream(db_path()) << "this is a text file, not an archive, and it is long enough to be read as a header"; }
  // The plain open fails without replacing the file, which leaves the same bad content for the
  // connection call below to meet.
  ASSERT_FALSE(timeline_archive_open(root_.path()).ok());
  ::testing::internal::CaptureStderr();
  auto conn = timeline_archive_connection(root_.path());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  // The log line is matched in two halves because SQLite's error text stands between the
  // parentheses.
  EXPECT_NE(log.find("timeline_archive open failed ("), std::string::npos) << log;
  EXPECT_NE(log.find("); resetting db\n"), std::string::npos) << log;
  EXPECT_EQ(archive_object_names(*conn).size(), 7u);
}

TEST_F(ArchiveDatabaseTest, AnArchiveThatCannotBeOpenedIsKeptAside) {
  const std::string bytes = "this is a text file, not an archive, and it is long enough to be read as a header";
  std::filesystem::create_directories(db_path().parent_path());
  { std::ofstream(db_path()) << bytes; }
  ::testing::internal::CaptureStderr();
  auto conn = timeline_archive_connection(root_.path());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  std::map<std::string, std::string> kept;  // "<name>" -> content, for each "<name>.corrupt.*"
  for (const auto& entry : std::filesystem::directory_iterator(db_path().parent_path())) {
    const std::string name = entry.path().filename().string();
    // A file "timeline_archive.db.corrupt.1", for example, is stored under "timeline_archive.db";
    // names without the mark, such as the new database, are skipped.
    const size_t mark = name.find(".corrupt.");
    if (mark == std::string::npos) continue;
    std::ifstream in(entry.path());
    kept[name.substr(0, mark)] = std::string(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(log.find("kept aside as " + name), std::string::npos) << log;
  }
  // The size is checked before the lookup because `operator[]` would insert an empty entry for a
  // missing name.
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept["timeline_archive.db"], bytes);
}

TEST_F(ArchiveDatabaseTest, APathThatCannotBeDeletedFailsWithTheDeletionErrorAndNoSecondOpen) {
  // A directory with something in it stands where the database belongs: SQLite cannot open it as a
  // file, and a non-recursive delete cannot remove it.
  std::filesystem::create_directories(db_path() / "inside");
  ::testing::internal::CaptureStderr();
  auto conn = timeline_archive_connection(root_.path());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().kind, IoErrorKind::other);
  // "os error" tells that the message comes from the failed deletion, not from SQLite's failed
  // open.
  EXPECT_NE(conn.error().message.find("os error"), std::string::npos) << conn.error().message;
  EXPECT_NE(log.find("resetting db"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(db_path() / "inside"));
}

TEST_F(ArchiveDatabaseTest, ADatabaseLockedByAnotherConnectionFailsBusyAndIsNotReset) {
  exec("INSERT INTO timeline_files(drive_id, file_name) VALUES ('d', 'f')");
  auto holder = connect();
  // An exclusive transaction keeps other connections out until the COMMIT below. A busy archive is
  // intact, so resetting it would lose the row inserted above.
  ASSERT_TRUE(sqlite_exec(holder.handle(), "BEGIN EXCLUSIVE").ok());
  ::testing::internal::CaptureStderr();
  auto conn = timeline_archive_connection(root_.path());  // waits out the 5 s busy timeout
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().message.find("locked"), std::string::npos) << conn.error().message;
  EXPECT_EQ(log.find("resetting db"), std::string::npos) << log;
  // The lock has to be released before the count, which needs to read the same database.
  ASSERT_TRUE(sqlite_exec(holder.handle(), "COMMIT").ok());
  holder.close();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_files"), 1);
}

TEST_F(ArchiveDatabaseTest, AMetadataFolderThatCannotBeMadeIsReturnedUnchanged) {
  { std::ofstream(root_.path() / "Metadata") << "a file where the folder belongs"; }
  auto conn = timeline_archive_connection(root_.path());
  ASSERT_FALSE(conn.ok());
  // The folder's own error kind comes through, unlike the `other` that the deletion failure and
  // the SQL error in this file carry.
  EXPECT_NE(conn.error().kind, IoErrorKind::other);
  EXPECT_TRUE(std::filesystem::is_regular_file(root_.path() / "Metadata"));
}

TEST_F(ArchiveDatabaseTest, AResetRemovesTheWalAndShmFilesAndLeavesAJournal) {
  { ASSERT_TRUE(timeline_archive_open(root_.path()).ok()); }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::ofstream(db_path().string() + suffix) << "x";
  }
  ASSERT_TRUE(timeline_archive_delete_files(db_path()).ok());
  EXPECT_FALSE(std::filesystem::exists(db_path()));
  EXPECT_FALSE(std::filesystem::exists(db_path().string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(db_path().string() + "-shm"));
  EXPECT_TRUE(std::filesystem::exists(db_path().string() + "-journal"));
  // The journal survives the deletion, so it is removed by hand before the reset below creates a
  // new database at the same path.
  std::filesystem::remove(db_path().string() + "-journal");
  // Here a -wal file exists with no database beside it; the reset must accept the missing main
  // file and still clear the leftover.
  std::ofstream(db_path().string() + "-wal") << "x";
  ASSERT_TRUE(timeline_archive_reset(root_.path()).ok());
  EXPECT_FALSE(std::filesystem::exists(db_path().string() + "-wal"));
  exec("INSERT INTO timeline_files(drive_id, file_name) VALUES ('d', 'f')");
  ASSERT_TRUE(timeline_archive_reset(root_.path()).ok());
  // No file rows but two meta rows: the reset leaves a new archive with its schema in place, not
  // just a deleted file.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_files"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_meta"), 2);
}

TEST_F(ArchiveDatabaseTest, SqliteErrorsComeBackAsValuesAndLeaveTheLockUsable) {
  {
    // The session lives in its own block so that its lock is released before the next session is
    // opened. The SQL error is returned, not thrown, so the guard ends normally and the lock is
    // not poisoned.
    auto session = open_archive_session(state_);
    ASSERT_TRUE(session.ok());
    auto bad = SqliteStatement::prepare(session->conn.handle(), "SELECT missing_column FROM nowhere");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, IoErrorKind::other);
    EXPECT_NE(bad.error().message.find("no such table"), std::string::npos) << bad.error().message;
    EXPECT_EQ(io_error_code(bad.error()), "io_error");
  }
  EXPECT_TRUE(open_archive_session(state_).ok());
  EXPECT_FALSE(timeline_archive_lock_of(state_).poisoned());
}

TEST_F(ArchiveDatabaseTest, AHolderThatThrowsPoisonsTheLockForGood) {
  try {
    auto guard = timeline_archive_lock(state_);
    ASSERT_TRUE(guard.ok());
    // The guard is destroyed while the exception unwinds, and that is what poisons the lock;
    // catching the exception afterwards does not undo it.
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  auto again = timeline_archive_lock(state_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "timeline_archive lock poisoned");
  EXPECT_FALSE(open_archive_session(state_).ok());
  // Another state's services have a lock of their own.
  AppState other;
  // Both states share one folder, so this success shows that the poison belongs to the lock object
  // and not to the archive's files.
  other.root = root_.path();
  other.services = make_default_services();
  other.services->provide(std::make_shared<ArchiveLock>());
  EXPECT_TRUE(open_archive_session(other).ok());
}

TEST_F(ArchiveDatabaseTest, TheTransactionHelperCommitsOrRollsBackTheWhole) {
  auto conn = connect();
  // Runs one insert on the shared connection and returns its status, so a transaction body can
  // pass a failure on as its own result.
  auto insert = [&](const char* name) {
    auto stmt = SqliteStatement::prepare(conn.handle(), "INSERT INTO timeline_files(drive_id, file_name) VALUES ('d', ?1)");
    EXPECT_TRUE(stmt.ok());
    stmt->bind_text(1, name);
    return stmt->run();
  };
  auto committed = in_archive_transaction(conn, [&]() -> IoStatus {
    if (auto a = insert("a"); !a.ok()) return a;
    return insert("b");
  });
  ASSERT_TRUE(committed.ok());
  auto rolled_back = in_archive_transaction(conn, [&]() -> IoStatus {
    // "c" goes in first and succeeds, then the duplicate "a" fails. The count staying at 2 proves
    // that "c" was undone along with it.
    if (auto c = insert("c"); !c.ok()) return c;
    return insert("a");  // UNIQUE(drive_id, file_name) fails
  });
  ASSERT_FALSE(rolled_back.ok());
  EXPECT_NE(rolled_back.error().message.find("UNIQUE"), std::string::npos);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_files"), 2);
  // A body that throws rolls back too, and the connection is usable after.
  EXPECT_THROW(in_archive_transaction(conn, [&]() -> IoStatus {
                 (void)insert("d");
                 throw std::runtime_error("fault");
               }),
               std::runtime_error);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_files"), 2);
  // A transaction left open by the throwing body would make this one fail to begin. The final 3
  // rows are "a", "b" and "e".
  ASSERT_TRUE(in_archive_transaction(conn, [&]() { return insert("e"); }).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_files"), 3);
}

}  // namespace
}  // namespace kelvo::testing
