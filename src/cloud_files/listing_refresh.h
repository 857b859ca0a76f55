// The placeholder drive's listing refresh: what changed on a server (a file added in a
// folder, also one that was empty, a folder made) reaches the mount without mounting
// again. Every `every`, a cycle lists each folder of each mounted WebDAV drive again
// (the mount point, then every folder its item store knows, as the cycle began) into
// the drive's item store, a few folders per step; the queue's tick then rewrites the
// seed manifest, and the provider follows it.
//
// A step runs on the tick's own pass, between its drains: no change of the queue's
// reaches the server while a folder is listed, so a listing never undoes in the store
// what the queue has just done. A step lists at most kListingRefreshFoldersPerStep
// folders; a folder that cannot be listed (gone from the server, a failing network) is
// passed over until the next cycle. Not thread-safe: one tick uses one.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

#include "cloud_files/entry_dispatch.h"

namespace kelvo::cloud_files {

// How often a cycle begins (from the start of the one before).
inline constexpr std::chrono::seconds kPlaceholderListingRefresh{30};
inline constexpr size_t kListingRefreshFoldersPerStep = 4;

class ListingRefresh {
 public:
  explicit ListingRefresh(std::chrono::steady_clock::duration every = kPlaceholderListingRefresh);

  // Lists the next folders of the cycle (beginning one when it is due); true when at
  // least one listing went through (the store may have changed). Without credentials
  // nothing is listed.
  bool step(const QueueEnv& env);

 private:
  struct Folder {
    std::string drive_id;
    std::string container_id;
  };
  void begin_cycle(const QueueEnv& env);

  std::chrono::steady_clock::duration every_;
  std::chrono::steady_clock::time_point next_cycle_;
  std::deque<Folder> due_;
};

}  // namespace kelvo::cloud_files
