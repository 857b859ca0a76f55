// The syncs owed to fetched cache files, run on a thread of their own a moment after
// the fetch.
//
// A fetched file takes its name before its bytes are synced (download_entry.h); the
// sync that follows makes the disk write the whole file out, and while it runs every
// other writer on the file system waits for its journal, the provider linking that
// very file for the open that waits included. So the sync is owed here and run once
// `delay` has passed (at once when the owner finishes): off the queue's tick, after
// the open it served. Nothing depends on when it runs for safety: until its record
// says synced, the file is served only in the boot it was written in.
//
// Before the record is written synced, the file must still be the one fetched (same
// inode) under the very record written for it; that check and the write are made
// under the queue drain lock, which every download holds while it works, so a newer
// fetch of the item is never recorded synced by an older one's sync. That record is
// written without a sync of its own (the drain lock is never held for the disk): a
// crash that loses it only has the file fetched again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "os/folders/cloud_cache_record.h"

namespace kelvo::cloud_files {

inline constexpr std::chrono::milliseconds kCacheSyncDelay{1000};

class CacheSyncs {
 public:
  // Syncs for the queue of `data_root` (its drain lock), each once `delay` has passed.
  CacheSyncs(std::filesystem::path data_root, std::chrono::milliseconds delay = kCacheSyncDelay);
  // Runs what is owed at once, then ends the thread (as finish()).
  ~CacheSyncs();
  CacheSyncs(const CacheSyncs&) = delete;
  CacheSyncs& operator=(const CacheSyncs&) = delete;

  // Owes the sync of `cache_file`, whose record `record_file` now holds `unsynced`;
  // once synced the record becomes `unsynced` without its boot. False (nothing owed)
  // once finished: the caller syncs it itself.
  bool owe(const std::filesystem::path& cache_file, const std::filesystem::path& record_file,
           const CloudCacheRecord& unsynced);

  // Runs every owed sync now and ends the thread.
  void finish();

 private:
  struct Owed {
    std::filesystem::path cache_file;
    std::filesystem::path record_file;
    CloudCacheRecord unsynced;
    dev_t dev = 0;
    ino_t ino = 0;
    std::chrono::steady_clock::time_point due;
  };
  void run();
  void sync_one(const Owed& owed);

  const std::filesystem::path data_root_;
  const std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Owed> owed_;
  bool finishing_ = false;
  std::thread thread_;
};

}  // namespace kelvo::cloud_files
