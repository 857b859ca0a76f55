// Transactions on an archive connection: a writer, a file sync and the rebuild each run
// in one transaction, so a failure between two statements leaves nothing half-written
// and the journal is synced once per operation, not once per statement.
//
//   auto done = in_archive_transaction(session.conn, [&]() -> IoStatus {
//     ... statements ...
//   });
//
// The functions that take a connection (archive/archive_writers.h, the roll-ups) do
// not begin a transaction; each of them that writes more than one statement guards
// itself with a savepoint, so one call is all-or-nothing inside its caller's
// transaction as well as on its own.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "archive/archive_database.h"
#include "base/io_error.h"

namespace kelvo::archive {

// BEGIN IMMEDIATE ... COMMIT; rolled back when it ends without a commit.
class ArchiveTransaction {
 public:
  // Begins (BEGIN IMMEDIATE: the write lock at once, waiting up to the busy timeout).
  static IoResult<ArchiveTransaction> begin(ArchiveConnection& conn);

  ArchiveTransaction(ArchiveTransaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  ArchiveTransaction& operator=(ArchiveTransaction&&) = delete;
  ArchiveTransaction(const ArchiveTransaction&) = delete;
  ~ArchiveTransaction() { rollback(); }

  // COMMIT. When the commit fails the transaction is rolled back and the error returned.
  IoStatus commit();
  // ROLLBACK now (when still open); errors of the rollback itself are dropped.
  void rollback();

 private:
  explicit ArchiveTransaction(ArchiveConnection* conn) : conn_(conn) {}
  ArchiveConnection* conn_ = nullptr;  // null once committed or rolled back
};

// A named savepoint: RELEASE on success, ROLLBACK TO and RELEASE when it ends without.
// Outside a transaction it is a transaction of its own (deferred).
class ArchiveSavepoint {
 public:
  // `name` is one of the program's own identifiers, never user text.
  static IoResult<ArchiveSavepoint> begin(ArchiveConnection& conn, const char* name);

  ArchiveSavepoint(ArchiveSavepoint&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), name_(std::move(other.name_)) {}
  ArchiveSavepoint& operator=(ArchiveSavepoint&&) = delete;
  ArchiveSavepoint(const ArchiveSavepoint&) = delete;
  ~ArchiveSavepoint() { rollback(); }

  // RELEASE (keeps the work); its error is returned after a rollback.
  IoStatus release();
  void rollback();

 private:
  ArchiveSavepoint(ArchiveConnection* conn, std::string name) : conn_(conn), name_(std::move(name)) {}
  ArchiveConnection* conn_ = nullptr;
  std::string name_;
};

// Runs `body` (returning IoStatus or IoResult<T>) in one transaction: committed when it
// succeeds, rolled back when it fails or throws. The begin's, the body's or the
// commit's error.
template <class Body>
auto in_archive_transaction(ArchiveConnection& conn, Body&& body) -> std::invoke_result_t<Body&> {
  auto tx = ArchiveTransaction::begin(conn);
  if (!tx.ok()) return std::move(tx).take_failure();
  auto result = body();
  if (!result.ok()) return result;  // the transaction rolls back as it ends
  if (auto committed = tx->commit(); !committed.ok()) return std::move(committed).take_failure();
  return result;
}

// The same with a savepoint named `name`: nests inside a caller's transaction.
template <class Body>
auto in_archive_savepoint(ArchiveConnection& conn, const char* name, Body&& body) -> std::invoke_result_t<Body&> {
  auto sp = ArchiveSavepoint::begin(conn, name);
  if (!sp.ok()) return std::move(sp).take_failure();
  auto result = body();
  if (!result.ok()) return result;
  if (auto released = sp->release(); !released.ok()) return std::move(released).take_failure();
  return result;
}

}  // namespace kelvo::archive
