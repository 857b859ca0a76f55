/*
 * Guards the history index with one mutex shared by all data roots and a lock file beside the
 * index; an unresolved path returns its failure before either is taken.
 */
#include "history/history_index_lock.h"

#include <mutex>

#include "core/data_paths.h"
#include "history/records/history_index.h"

namespace kelvo::history {

IoResult<ProcessFileLock> history_index_lock(const std::filesystem::path& data_root) {
  static std::mutex mutex;
  auto path = resolve_data_path(data_root, kHistoryIndexRel);
  if (!path.ok()) return std::move(path).take_failure();
  return ProcessFileLock::acquire(mutex, lock_file_beside(*path));
}

}  // namespace kelvo::history
