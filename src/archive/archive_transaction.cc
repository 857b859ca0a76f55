#include "archive/archive_transaction.h"

#include "archive/sqlite_statement.h"

namespace kelvo::archive {

IoResult<ArchiveTransaction> ArchiveTransaction::begin(ArchiveConnection& conn) {
  if (auto begun = sqlite_exec(conn.handle(), "BEGIN IMMEDIATE"); !begun.ok()) return std::move(begun).take_failure();
  return ArchiveTransaction(&conn);
}

IoStatus ArchiveTransaction::commit() {
  if (!conn_) return failure(IoError::with_message(IoErrorKind::other, "no transaction is open"));
  auto committed = sqlite_exec(conn_->handle(), "COMMIT");
  if (!committed.ok()) {
    rollback();
    return committed;
  }
  conn_ = nullptr;
  return {};
}

void ArchiveTransaction::rollback() {
  if (!conn_) return;
  // Fails harmlessly when SQLite already rolled the transaction back itself.
  (void)sqlite_exec(conn_->handle(), "ROLLBACK");
  conn_ = nullptr;
}

IoResult<ArchiveSavepoint> ArchiveSavepoint::begin(ArchiveConnection& conn, const char* name) {
  std::string sql = std::string("SAVEPOINT ") + name;
  if (auto begun = sqlite_exec(conn.handle(), sql.c_str()); !begun.ok()) return std::move(begun).take_failure();
  return ArchiveSavepoint(&conn, name);
}

IoStatus ArchiveSavepoint::release() {
  if (!conn_) return failure(IoError::with_message(IoErrorKind::other, "no savepoint is open"));
  std::string sql = "RELEASE " + name_;
  auto released = sqlite_exec(conn_->handle(), sql.c_str());
  if (!released.ok()) {
    rollback();
    return released;
  }
  conn_ = nullptr;
  return {};
}

void ArchiveSavepoint::rollback() {
  if (!conn_) return;
  std::string sql = "ROLLBACK TO " + name_ + "; RELEASE " + name_;
  (void)sqlite_exec(conn_->handle(), sql.c_str());
  conn_ = nullptr;
}

}  // namespace kelvo::archive
