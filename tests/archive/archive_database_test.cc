#include <sqlite3.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_database.h"
#include "archive/sqlite_statement.h"
#include "archive/archive_test_fixture.h"

namespace kelvo::testing {
namespace {

using namespace kelvo::archive;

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
    if (!row.ok() || !*row) break;
    names.push_back(stmt->column_text(0));
  }
  return names;
}

using ArchiveDatabaseTest = ArchiveTest;

TEST_F(ArchiveDatabaseTest, FirstOpenCreatesTheFolderTheSevenObjectsAndTheMetaRow) {
  ASSERT_FALSE(std::filesystem::exists(root_.path() / "Metadata"));
  auto conn = timeline_archive_open(root_.path());
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_TRUE(std::filesystem::is_regular_file(db_path()));
  EXPECT_EQ(archive_object_names(*conn),
            (std::vector<std::string>{"idx_timeline_versions_file_ts", "idx_timeline_versions_ts", "timeline_files",
                                      "timeline_meta", "timeline_period_rollups", "timeline_versions",
                                      "timeline_versions_fts"}));
  auto meta = SqliteStatement::prepare(conn->handle(), "SELECT key, value FROM timeline_meta");
  ASSERT_TRUE(meta.ok());
  ASSERT_TRUE(*meta->step());
  EXPECT_EQ(meta->column_text(0), "schema_version");
  EXPECT_EQ(meta->column_text(1), "1");
  EXPECT_FALSE(*meta->step());
}

}  // namespace
}  // namespace kelvo::testing
