/*
 * Both functions pair the same mutex with the same lock file, so waiting and trying callers
 * exclude each other; the mutex spans all data roots, the lock file just one.
 */
#include "history/index/history_index_lock.h"

#include <mutex>

#include "core/data_locks.h"

namespace kelvo::history {

namespace {

std::mutex& index_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

IoResult<ProcessFileLock> history_index_lock(const std::filesystem::path& data_root) {
  return ProcessFileLock::acquire(index_mutex(), data_lock_file(data_root, "history_index.json"));
}

IoResult<ProcessFileLock> history_index_try_lock(const std::filesystem::path& data_root) {
  return ProcessFileLock::try_acquire(index_mutex(), data_lock_file(data_root, "history_index.json"));
}

}  // namespace kelvo::history
