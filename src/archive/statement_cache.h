// StatementCache: the prepared statements one archive connection keeps for its life,
// one per SQL text, so a writer that runs the same statements for every version
// prepares each once per connection instead of once per use.
//
// A statement is lent out as a StatementLease; when the lease ends, the statement is
// reset and its bindings cleared, ready for the next use. A text whose statement is
// lent out already (a nested use) gets a statement of its own for that lease, so two
// uses never share one statement's cursor or bindings.
//
//   auto stmt = conn.statement("SELECT file_id FROM timeline_files WHERE drive_id = ?1");
//   if (!stmt.ok()) return std::move(stmt).take_failure();
//   (*stmt)->bind_text(1, drive_id);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/sqlite_statement.h"
#include "base/io_error.h"

struct sqlite3;

namespace kelvo::archive {

class StatementLease {
 public:
  StatementLease(StatementLease&& other) noexcept;
  StatementLease& operator=(StatementLease&&) = delete;
  StatementLease(const StatementLease&) = delete;
  StatementLease& operator=(const StatementLease&) = delete;
  ~StatementLease();

  SqliteStatement* operator->() { return stmt_; }
  SqliteStatement& operator*() { return *stmt_; }

 private:
  friend class StatementCache;
  StatementLease(SqliteStatement* kept, bool* lent) : stmt_(kept), lent_(lent) {}
  explicit StatementLease(SqliteStatement own);

  std::optional<SqliteStatement> own_;  // a statement of this lease alone
  SqliteStatement* stmt_ = nullptr;
  bool* lent_ = nullptr;  // the kept statement's mark, cleared when the lease ends
};

class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement of `sql` (prepared on first use; the prepare error otherwise). Every
  // lease ends before the cache does.
  IoResult<StatementLease> lease(std::string_view sql);

 private:
  struct Kept {
    SqliteStatement stmt;
    bool lent = false;
  };
  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<Kept>, std::less<>> kept_;
};

}  // namespace kelvo::archive
