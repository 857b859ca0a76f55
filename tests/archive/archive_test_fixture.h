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
#include "support/temp_folder.h"

namespace kelvo::testing {

// Sets TZ for a scope (setenv + tzset) and restores the previous value after.
class ArchiveTimeZone {
 public:
  explicit ArchiveTimeZone(const char* zone) {
    if (const char* old = ::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ArchiveTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ArchiveTimeZone(const ArchiveTimeZone&) = delete;
  ArchiveTimeZone& operator=(const ArchiveTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Milliseconds since the epoch of a UTC date and time.
inline int64_t archive_utc_ms(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<int64_t>(::timegm(&t)) * 1000;
}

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
