#include "cloud_files/cache_syncs.h"

#include <sys/stat.h>

#include "base/atomic_file.h"
#include "cloud_files/queue_files.h"

namespace kelvo::cloud_files {

namespace {

bool same_record(const CloudCacheRecord& a, const CloudCacheRecord& b) {
  return a.etag == b.etag && a.size == b.size && a.unsynced_boot == b.unsynced_boot;
}

// Syncs `cache_file` and its folder, then, when it is still the file fetched under the
// record `unsynced` (checked under the drain lock), writes the record without its boot.
void sync_fetched_cache_file(const std::filesystem::path& data_root, const std::filesystem::path& cache_file,
                             const std::filesystem::path& record_file, const CloudCacheRecord& unsynced, dev_t dev,
                             ino_t ino) {
  if (!sync_file_and_folder(cache_file).ok()) return;  // the record keeps the boot
  auto lock = queue_drain_lock(data_root);
  if (!lock.ok()) return;
  struct stat st {};
  if (::lstat(cache_file.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) return;  // fetched anew since
  const auto current = cloud_cache_record_read(record_file);
  if (!current || !same_record(*current, unsynced)) return;
  CloudCacheRecord synced = unsynced;
  synced.unsynced_boot.reset();
  // Not synced itself, so that no download waits on the drain lock for the disk: a
  // crash that loses this write leaves the record naming an earlier boot, or cut
  // short, and either way the file is only fetched again.
  (void)cloud_cache_record_write(record_file, synced, Durability::by_group_sync);
}

}  // namespace

CacheSyncs::CacheSyncs(std::filesystem::path data_root, std::chrono::milliseconds delay)
    : data_root_(std::move(data_root)), delay_(delay) {
  thread_ = std::thread([this] { run(); });
}

CacheSyncs::~CacheSyncs() { finish(); }

bool CacheSyncs::owe(const std::filesystem::path& cache_file, const std::filesystem::path& record_file,
                     const CloudCacheRecord& unsynced) {
  Owed owed{cache_file, record_file, unsynced, 0, 0, std::chrono::steady_clock::now() + delay_};
  struct stat st {};
  if (::lstat(cache_file.c_str(), &st) != 0) return false;
  owed.dev = st.st_dev;
  owed.ino = st.st_ino;
  std::lock_guard lock(mutex_);
  if (finishing_) return false;
  owed_.push_back(std::move(owed));
  changed_.notify_all();
  return true;
}

void CacheSyncs::finish() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CacheSyncs::sync_one(const Owed& owed) {
  sync_fetched_cache_file(data_root_, owed.cache_file, owed.record_file, owed.unsynced, owed.dev, owed.ino);
}

void CacheSyncs::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (owed_.empty()) {
      if (finishing_) return;
      changed_.wait(lock);
      continue;
    }
    if (!finishing_ && std::chrono::steady_clock::now() < owed_.front().due) {
      changed_.wait_until(lock, owed_.front().due);
      continue;
    }
    Owed owed = std::move(owed_.front());
    owed_.pop_front();
    lock.unlock();
    sync_one(owed);
    lock.lock();
  }
}

}  // namespace kelvo::cloud_files
