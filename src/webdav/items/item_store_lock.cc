/*
 * Pairs a per-drive in-process mutex with the drive's lock file, so threads and processes changing
 * one drive's store wait for each other.
 */
#include "webdav/items/item_store_lock.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/data_locks.h"

namespace kelvo::webdav {
namespace {

// One mutex per drive id, made on first use and never freed.
std::mutex& drive_store_mutex(std::string_view drive_id) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> mutexes;
  // Guards the lookup and insertion alone: the drive's own mutex is locked later, so waiting for
  // one drive never blocks finding another's.
  std::lock_guard<std::mutex> guard(registry_mutex);
  auto it = mutexes.find(drive_id);
  if (it == mutexes.end()) it = mutexes.emplace(std::string(drive_id), std::make_unique<std::mutex>()).first;
  return *it->second;
}

}  // namespace

IoResult<ProcessFileLock> item_store_lock(const std::filesystem::path& data_root, std::string_view drive_id) {
  return ProcessFileLock::acquire(drive_store_mutex(drive_id),
                                  data_lock_file(data_root, "items_" + std::string(drive_id) + ".json"));
}

}  // namespace kelvo::webdav
