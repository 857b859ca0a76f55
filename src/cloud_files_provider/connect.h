// The long-running "connect": the registered sync root mounted, seeded from the
// manifest, and seeded again each time kelvon rewrites the manifest (inotify on the
// provider folder), until the mount ends or a signal arrives.
#pragma once

#include <functional>

#include "cloud_files_provider/placeholder_fs.h"
#include "cloud_files_provider/provider_folders.h"

namespace kelvo::cloud_files_provider {

// Before mounting: a stale mount of ours (its process gone: ENOTCONN) is detached; a
// live one, or a sync root that holds files, is not mounted over (an ERROR line, 1).
// 1 too without a registration or when the mount fails; 0 after a clean end.
int run_connected(const ProviderFolders& folders);

// Detaches a stale mount of ours at the sync root. False when a live mount is there.
bool clear_stale_mount(const ProviderFolders& folders);

// A file system served on a thread of this process (the self-test and the bench).
class MountThread {
 public:
  // Mounts `store`'s sync root; ok() tells whether it is live.
  MountThread(PlaceholderStore& store, FsOptions options);
  ~MountThread();  // unmounts and waits for the thread
  MountThread(const MountThread&) = delete;
  MountThread& operator=(const MountThread&) = delete;
  bool ok() const { return mounted_; }

 private:
  std::filesystem::path sync_root_;
  struct State;
  std::unique_ptr<State> state_;
  bool mounted_ = false;
};

}  // namespace kelvo::cloud_files_provider
