// The statements a connection keeps: a kept statement comes back reset with its
// bindings cleared (a value bound for one use never leaks into the next), a nested
// use of the same text gets a cursor of its own, and a use that stopped mid-rows does
// not hold the database for the next writer.
#include "archive/statement_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "archive/archive_database.h"
#include "archive_test_fixture.h"

namespace kelvo::archive {
namespace {

using StatementCacheTest = kelvo::testing::ArchiveTest;

TEST_F(StatementCacheTest, AKeptStatementComesBackWithoutTheLastUsesValues) {
  auto conn = timeline_archive_open(root_.path());
  ASSERT_TRUE(conn.ok());
  constexpr const char* kSql = "SELECT ?1 IS NULL, ?2 IS NULL";
  {
    auto first = conn->statement(kSql);
    ASSERT_TRUE(first.ok());
    (*first)->bind_text(1, "kept?").bind_int64(2, 7);
    auto row = (*first)->step();
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ((*first)->column_int64(0), 0);
  }
  auto again = conn->statement(kSql);
  ASSERT_TRUE(again.ok());
  auto row = (*again)->step();  // nothing bound this time
  ASSERT_TRUE(row.ok() && *row) << row.error().message;
  EXPECT_EQ((*again)->column_int64(0), 1);
  EXPECT_EQ((*again)->column_int64(1), 1);
}

TEST_F(StatementCacheTest, ANestedUseOfOneTextHasItsOwnCursor) {
  auto conn = timeline_archive_open(root_.path());
  ASSERT_TRUE(conn.ok());
  constexpr const char* kSql = "SELECT value FROM (SELECT 1 AS value UNION ALL SELECT 2 UNION ALL SELECT 3) "
                               "WHERE value >= ?1 ORDER BY value";
  auto outer = conn->statement(kSql);
  ASSERT_TRUE(outer.ok());
  (*outer)->bind_int64(1, 1);
  ASSERT_TRUE(*(*outer)->step());
  EXPECT_EQ((*outer)->column_int64(0), 1);
  {
    auto inner = conn->statement(kSql);
    ASSERT_TRUE(inner.ok());
    (*inner)->bind_int64(1, 3);
    ASSERT_TRUE(*(*inner)->step());
    EXPECT_EQ((*inner)->column_int64(0), 3);
  }
  // The outer use goes on where it was, with its own value.
  ASSERT_TRUE(*(*outer)->step());
  EXPECT_EQ((*outer)->column_int64(0), 2);
}

TEST_F(StatementCacheTest, AUseStoppedMidRowsLetsTheNextWriterCommit) {
  auto conn = timeline_archive_open(root_.path());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(sqlite_exec(conn->handle(), "INSERT INTO timeline_meta(key, value) VALUES ('a', '1'), ('b', '2')").ok());
  {
    auto reader = conn->statement("SELECT key FROM timeline_meta ORDER BY key");
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(*(*reader)->step());  // one row read, the rest left
  }
  // A second connection writes: the first holds no read lock any more.
  auto other = timeline_archive_open(root_.path());
  ASSERT_TRUE(other.ok());
  sqlite3_busy_timeout(other->handle(), 0);
  EXPECT_TRUE(sqlite_exec(other->handle(), "DELETE FROM timeline_meta WHERE key = 'a'").ok());
}

}  // namespace
}  // namespace kelvo::archive
