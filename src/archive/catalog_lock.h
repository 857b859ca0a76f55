// The archive activity catalogue's lock: held by the catalogue's file sync from before
// it loads the catalogue until after it has written the file and kept the snapshot, so
// that two file syncs never lose each other's changes.
//
// An in-process mutex paired with the flock of ".locks/archive_activity_catalog.json.lock"
// (other processes on the data root are excluded too), taken after a file's lock stripe
// and released before the archive lock is taken: the two are never held together.
//
// It can break: when a holder ends abnormally (an exception unwinds through its
// guard), the lock is marked broken for the rest of the process, and every later
// taker fails with "catalog lock poisoned" without touching the catalogue.
#pragma once

#include <filesystem>

#include "base/file_lock.h"
#include "base/io_error.h"

namespace kelvo::archive {

// A held catalogue lock; releases when it ends.
class CatalogLockGuard {
 public:
  CatalogLockGuard(CatalogLockGuard&& other) noexcept = default;
  CatalogLockGuard& operator=(CatalogLockGuard&&) = delete;
  CatalogLockGuard(const CatalogLockGuard&) = delete;
  ~CatalogLockGuard();

 private:
  friend IoResult<CatalogLockGuard> archive_catalog_lock(const std::filesystem::path& data_root);
  explicit CatalogLockGuard(ProcessFileLock lock);
  ProcessFileLock lock_;
  int exceptions_at_entry_ = 0;
};

// Waits for the catalogue lock. Fails with "catalog lock poisoned" (kind other) once
// the lock is broken, or with the lock file's error.
IoResult<CatalogLockGuard> archive_catalog_lock(const std::filesystem::path& data_root);

// True once a holder ended abnormally.
bool archive_catalog_lock_poisoned();

}  // namespace kelvo::archive
