// A fixture for the timeline archive's tests: an application state on a temporary data
// root with an archive lock of its own (so a test that poisons it harms no other), and
// small readers of the real database file.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "archive/archive_database.h"
#include "archive/sqlite_statement.h"
#include "core/app_state.h"
#include "support/scoped_time_zone.h"
#include "support/temp_folder.h"

namespace kelvo::testing {

class ArchiveTest : public ::testing::Test {
 protected:
  ArchiveTest() {
    state_.root = root_.path();
    state_.services = make_default_services();
    state_.services->provide(std::make_shared<archive::ArchiveLock>());
  }

  // A connection of the test's own (the archive lock is not taken).
  archive::ArchiveConnection connect() {
    auto conn = archive::timeline_archive_connection(root_.path());
    EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().message);
    return conn.ok() ? std::move(conn).value() : archive::ArchiveConnection();
  }

  // The single integer a query gives (-1 when it fails or gives no row).
  int64_t scalar(const std::string& sql) {
    auto conn = connect();
    auto stmt = archive::SqliteStatement::prepare(conn.handle(), sql);
    if (!stmt.ok()) {
      ADD_FAILURE() << sql << ": " << stmt.error().message;
      return -1;
    }
    auto row = stmt->step();
    if (!row.ok() || !*row) return -1;
    return stmt->column_int64(0);
  }

  // The single text a query gives ("(null)" for NULL, "(none)" without a row).
  std::string text_of(const std::string& sql) {
    auto conn = connect();
    auto stmt = archive::SqliteStatement::prepare(conn.handle(), sql);
    if (!stmt.ok()) {
      ADD_FAILURE() << sql << ": " << stmt.error().message;
      return "(error)";
    }
    auto row = stmt->step();
    if (!row.ok() || !*row) return "(none)";
    return stmt->column_is_null(0) ? "(null)" : stmt->column_text(0);
  }

  // Runs statements on a connection of the test's own (fault injection, tampering).
  void exec(const std::string& sql) {
    auto conn = connect();
    auto done = archive::sqlite_exec(conn.handle(), sql.c_str());
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().message;
  }

  std::filesystem::path db_path() const { return root_.path() / "Metadata" / "timeline_archive.db"; }

  TempFolder root_;
  AppState state_;
};

}  // namespace kelvo::testing
