#include "archive/sqlite_statement.h"

#include <sqlite3.h>

#include <utility>

namespace kelvo::archive {

namespace {

// The kind of an error with `result_code`: invalid_data for a damaged database file,
// other for everything else.
IoErrorKind kind_of_result(int result_code) {
  const int primary = result_code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ? IoErrorKind::invalid_data : IoErrorKind::other;
}

}  // namespace

IoError sqlite_error(sqlite3* db) {
  const char* text = db ? sqlite3_errmsg(db) : "out of memory";
  const int code = db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM;
  return IoError::with_message(kind_of_result(code), text ? text : "unknown error");
}

IoError sqlite_error_code(int result_code) {
  return IoError::with_message(kind_of_result(result_code), sqlite3_errstr(result_code));
}

bool sqlite_error_is_damage(const IoError& error) {
  return error.kind == IoErrorKind::invalid_data && !is_error_code(error.message);
}

IoStatus sqlite_exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  IoError error = IoError::with_message(kind_of_result(rc), message ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return failure(std::move(error));
}

IoResult<SqliteStatement> SqliteStatement::prepare(sqlite3* db, std::string_view sql) {
  return prepare_with(db, sql, 0);
}

IoResult<SqliteStatement> SqliteStatement::prepare_persistent(sqlite3* db, std::string_view sql) {
  return prepare_with(db, sql, SQLITE_PREPARE_PERSISTENT);
}

IoResult<SqliteStatement> SqliteStatement::prepare_with(sqlite3* db, std::string_view sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return failure(sqlite_error(db));
  }
  if (!stmt) return failure(IoError::with_message(IoErrorKind::other, "empty statement"));
  return SqliteStatement(db, stmt);
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bind_error_(other.bind_error_) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = other.bind_error_;
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

void SqliteStatement::note_bind(int rc) {
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
}

SqliteStatement& SqliteStatement::bind_text(int index, std::string_view text) {
  // A non-null pointer for an empty text: SQLite binds NULL for a null pointer.
  note_bind(sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8));
  return *this;
}

SqliteStatement& SqliteStatement::bind_int64(int index, int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

SqliteStatement& SqliteStatement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

IoResult<bool> SqliteStatement::step() {
  if (bind_error_ != 0) return failure(sqlite_error_code(bind_error_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return failure(sqlite_error(db_));
}

IoStatus SqliteStatement::run() {
  for (;;) {
    auto row = step();
    if (!row.ok()) return std::move(row).take_failure();
    if (!*row) return {};
  }
}

void SqliteStatement::reset() { sqlite3_reset(stmt_); }

void SqliteStatement::reset_and_clear() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_ = 0;
}

int SqliteStatement::changes() const { return sqlite3_changes(db_); }

bool SqliteStatement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t SqliteStatement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string SqliteStatement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> SqliteStatement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

namespace {
IoError sqlite_type_mismatch(int column, const char* wanted) {
  return IoError::with_message(IoErrorKind::other, std::string(sqlite3_errstr(SQLITE_MISMATCH)) + " (column " +
                                                       std::to_string(column) + ", expected " + wanted + ")");
}
}  // namespace

IoResult<int64_t> SqliteStatement::column_int64_strict(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return failure(sqlite_type_mismatch(column, "integer"));
  return column_int64(column);
}

IoResult<std::string> SqliteStatement::column_text_strict(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return failure(sqlite_type_mismatch(column, "text"));
  return column_text(column);
}

IoResult<std::optional<std::string>> SqliteStatement::column_optional_text_strict(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return failure(sqlite_type_mismatch(column, "text"));
  return std::optional<std::string>(column_text(column));
}

}  // namespace kelvo::archive
