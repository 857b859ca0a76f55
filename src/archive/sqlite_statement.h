// SqliteStatement: one prepared statement of an SQLite connection, finalised when it
// ends, with every value bound by position (?1, ?2, ...), never spliced into the text.
//
// Failures come back as I/O errors whose message is the database library's text
// (sqlite3_errmsg of the connection), never as exceptions: of the kind invalid_data
// when the library found the database file damaged (SQLITE_CORRUPT, SQLITE_NOTADB and
// their extended codes; sqlite_error_is_damage), of the kind other for every other
// failure.
//
//   auto stmt = SqliteStatement::prepare(db, "SELECT file_id FROM timeline_files WHERE drive_id = ?1");
//   if (!stmt.ok()) return stmt.take_failure();
//   stmt->bind_text(1, drive_id);
//   auto row = stmt->step();             // true: a row is there; false: done
//   if (!row.ok()) return row.take_failure();
//   if (*row) id = stmt->column_int64(0);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvo::archive {

// The I/O error of the connection's last failure: the library's text, the kind as above.
IoError sqlite_error(sqlite3* db);
// The I/O error of a result code: the library's text of it, the kind as above.
IoError sqlite_error_code(int result_code);
// True for an error of a damaged database file as made above (kind invalid_data with
// the library's text, never one of the program's own codes).
bool sqlite_error_is_damage(const IoError& error);

// Runs a batch of statements without parameters (PRAGMAs, the schema, BEGIN/COMMIT).
IoStatus sqlite_exec(sqlite3* db, const char* sql);

class SqliteStatement {
 public:
  // Prepares the first statement of `sql` on `db` (which outlives the statement).
  static IoResult<SqliteStatement> prepare(sqlite3* db, std::string_view sql);
  // The same, prepared for many runs (SQLITE_PREPARE_PERSISTENT): for statements a
  // connection keeps (archive/statement_cache.h).
  static IoResult<SqliteStatement> prepare_persistent(sqlite3* db, std::string_view sql);

  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Binding: `index` counts from 1 (?1). Texts are copied into the statement. A
  // failed bind is kept and returned by the next step() or run().
  SqliteStatement& bind_text(int index, std::string_view text);
  SqliteStatement& bind_int64(int index, int64_t value);
  SqliteStatement& bind_null(int index);
  // The text, or NULL when absent.
  SqliteStatement& bind_optional_text(int index, const std::optional<std::string>& text);
  SqliteStatement& bind_bool(int index, bool value) { return bind_int64(index, value ? 1 : 0); }

  // Steps once: true when a row is ready to read, false when the statement is done.
  IoResult<bool> step();
  // Steps to the end (a statement that writes); rows it returns are skipped.
  IoStatus run();
  // Makes the statement ready to step again; the bindings stay.
  void reset();
  // Makes it ready for new values: reset, every binding NULL again, a kept bind error
  // forgotten.
  void reset_and_clear();
  // Rows changed by the last INSERT, UPDATE or DELETE of the connection.
  int changes() const;

  // Reading the current row; `column` counts from 0. A NULL text reads as "".
  bool column_is_null(int column) const;
  int64_t column_int64(int column) const;
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  // The column's value as a strict type: a NULL or a value of another storage type
  // fails with the library's text for a type mismatch.
  IoResult<int64_t> column_int64_strict(int column) const;
  IoResult<std::string> column_text_strict(int column) const;
  // Text or NULL; a value of another type fails.
  IoResult<std::optional<std::string>> column_optional_text_strict(int column) const;

  sqlite3* db() const { return db_; }

 private:
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  static IoResult<SqliteStatement> prepare_with(sqlite3* db, std::string_view sql, unsigned flags);
  void note_bind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bind_error_ = 0;  // the first failed bind's result code, 0 when none
};

}  // namespace kelvo::archive
