/*
 * Hands out the catalogue lock and keeps the process-wide flag that says it is broken. The guard's
 * destructor sets the flag, the lock function reads it, and nothing here clears it.
 */
#include "archive/catalog_lock.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "core/data_locks.h"

namespace kelvo::archive {
namespace {

std::mutex& catalog_mutex() {
  static auto* mutex = new std::mutex;  // lives to the end of the process
  return *mutex;
}

std::atomic<bool>& catalog_poisoned() {
  static std::atomic<bool> poisoned{false};
  return poisoned;
}

}  // namespace

CatalogLockGuard::CatalogLockGuard(ProcessFileLock lock)
    : lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

CatalogLockGuard::~CatalogLockGuard() {
  // Compared with the count at construction, so that a guard made while an exception is already
  // unwinding can still end normally.
  if (lock_ && std::uncaught_exceptions() > exceptions_at_entry_) catalog_poisoned().store(true);
}

bool archive_catalog_lock_poisoned() { return catalog_poisoned().load(); }

IoResult<CatalogLockGuard> archive_catalog_lock(const std::filesystem::path& data_root) {
  auto poisoned = [] { return failure(IoError::with_message(IoErrorKind::other, "catalog lock poisoned")); };
  if (catalog_poisoned().load()) return poisoned();
  auto lock = ProcessFileLock::acquire(catalog_mutex(), data_lock_file(data_root, "archive_activity_catalog.json"));
  if (!lock.ok()) return std::move(lock).take_failure();
  // A holder may have broken the lock during the wait: its destructor sets the flag before lock_
  // is released.
  if (catalog_poisoned().load()) return poisoned();
  return CatalogLockGuard(std::move(lock).value());
}

}  // namespace kelvo::archive
