#include "history/index/history_index_lock.h"

#include <mutex>

#include "core/data_locks.h"

namespace kelvo::history {

IoResult<ProcessFileLock> history_index_lock(const std::filesystem::path& data_root) {
  static std::mutex mutex;
  return ProcessFileLock::acquire(mutex, data_lock_file(data_root, "history_index.json"));
}

}  // namespace kelvo::history
