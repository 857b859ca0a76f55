// The queue's tick: one pass (work up to four urgent download records straight from
// the inbox (inbox_downloads.h), merge the inbox, drain up to four downloads, drain up
// to six creations, changes and deletions, refresh the seed manifest when any of that
// did something), and the thread that runs a pass 200 ms after the previous one
// ended, or at once when a file lands in the inbox (inotify), so an urgent download
// does not wait. Passes never overlap. Entries of type "warmup" are left to
// "--process-queue-item". After each pass the thread takes a step of its listing
// refresh (listing_refresh.h; a cycle every `listing_refresh`) and rewrites the seed
// manifest when it listed something, so what changed on the servers reaches the
// mount. The thread owes its downloads' cache syncs to a CacheSyncs
// of its own (cache_syncs.h) unless its env brings one; stopping runs what is owed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "cloud_files/entry_dispatch.h"
#include "cloud_files/listing_refresh.h"

namespace kelvo {
class Runtime;
}

namespace kelvo::cloud_files {

inline constexpr int kQueueTickPauseMs = 200;

// What one pass did.
struct TickOutcome {
  uint64_t merged = 0;
  uint64_t downloads = 0;
  uint64_t changes = 0;
  bool manifest_written = false;
};

// One pass on the calling thread; every failure inside it is absorbed. `work` stands
// for the entry types' work in tests (unset: queue_process_entry's own).
TickOutcome queue_tick(const QueueEnv& env, const EntryWork& work = {});

// The thread of the tick. Created running; stop() or the destructor ends the wait or
// lets the pass in progress finish, then joins.
class QueueTickThread {
 public:
  // Runs each pass on `runtime`'s blocking pool (awaited) when given, else on the
  // tick's own thread. `after_pass` (tests) runs after each pass with its outcome.
  QueueTickThread(QueueEnv env, Runtime* runtime, std::function<void(const TickOutcome&)> after_pass = {},
                  EntryWork work = {},
                  std::chrono::steady_clock::duration listing_refresh = kPlaceholderListingRefresh);
  ~QueueTickThread() { stop(); }
  QueueTickThread(const QueueTickThread&) = delete;
  QueueTickThread& operator=(const QueueTickThread&) = delete;

  void stop();
  uint64_t passes_done() const { return passes_.load(); }

 private:
  void run();

  QueueEnv env_;
  Runtime* runtime_;
  std::function<void(const TickOutcome&)> after_pass_;
  EntryWork work_;
  std::shared_ptr<ListingRefresh> refresh_;  // used by the passes only, which never overlap
  std::shared_ptr<CacheSyncs> own_syncs_;  // when `env` brought none: the passes' cache syncs
  int stop_fd_ = -1;
  std::atomic<uint64_t> passes_{0};
  std::thread thread_;
};

}  // namespace kelvo::cloud_files
