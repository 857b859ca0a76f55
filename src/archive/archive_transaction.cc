/*
 * Issues the SQL behind the two guards. Both treat a non-null conn_ as still open; finishing
 * clears it, so a later rollback, including the destructor's, does nothing.
 */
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
    // SQLite can leave the transaction open after a failed COMMIT, for example when the database
    // is busy, so it is ended explicitly.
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
  // Kept prepared: a writer opens its savepoint once per version.
  auto begin = conn.statement(std::string("SAVEPOINT ") + name);
  // No guard exists yet on either failure, so there is nothing to undo.
  if (!begin.ok()) return std::move(begin).take_failure();
  if (auto begun = (*begin)->run(); !begun.ok()) return std::move(begun).take_failure();
  return ArchiveSavepoint(&conn, name);
}

IoStatus ArchiveSavepoint::release() {
  if (!conn_) return failure(IoError::with_message(IoErrorKind::other, "no savepoint is open"));
  auto release = conn_->statement("RELEASE " + name_);
  IoStatus released = release.ok() ? (*release)->run() : IoStatus(std::move(release).take_failure());
  if (!released.ok()) {
    rollback();
    return released;
  }
  conn_ = nullptr;
  return {};
}

void ArchiveSavepoint::rollback() {
  if (!conn_) return;
  // ROLLBACK TO undoes the work but leaves the savepoint on SQLite's stack; the RELEASE removes
  // it, so an enclosing transaction can go on.
  std::string sql = "ROLLBACK TO " + name_ + "; RELEASE " + name_;
  (void)sqlite_exec(conn_->handle(), sql.c_str());
  conn_ = nullptr;
}

}  // namespace kelvo::archive
