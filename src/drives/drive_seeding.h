// The background listing that follows a WebDAV mount ("seeding"): the whole tree of the
// drive, down to 64 folders, listed into its item store on a thread of its own, then the
// placeholder drive reseeded (placeholder_drive_hook.h).
//
// Each listing is bounded: by a time limit, by the client's record cap, and by a stop
// request, which comes when the drive is unmounted (stop_drive, or drives.json showing
// it no longer mounted, checked at most once a second) or when the service ends. A
// stopped listing saves nothing. The service is installed in the Services next to the
// RemoteDriveClient it lists with (webdav/webdav_drive_client.h) and lives as long as
// they do: its destruction stops every worker and joins it, so no worker outlives the
// program's services.
//
// Locks: a worker takes no I/O lock; its listing takes the drive's item-store lock, the
// registry check the drive registry lock, one at a time. The service's own mutex guards
// its list of workers only and is never held while anything else is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drives/drive_records.h"
#include "drives/remote_drive_client.h"
#include "os/credentials/credential_backend.h"

namespace kelvo {

inline constexpr uint32_t kDriveSeedingDepth = 64;
inline constexpr std::chrono::minutes kDriveSeedingTimeLimit{30};

class DriveSeeding {
 public:
  // Seeding through `client`; each listing gives up `time_limit` after it started.
  explicit DriveSeeding(std::shared_ptr<const RemoteDriveClient> client,
                        std::chrono::steady_clock::duration time_limit = kDriveSeedingTimeLimit);
  ~DriveSeeding();
  DriveSeeding(const DriveSeeding&) = delete;
  DriveSeeding& operator=(const DriveSeeding&) = delete;

  // Starts seeding `drive` (as loaded by the mount) under data root `root`, reading its
  // password from `credentials`. Returns at once; false when the service has ended or
  // no thread could be started (the mount goes on without it). Workers that have ended
  // are joined here, and an earlier worker of the same drive is asked to stop.
  // `after_listing` runs on the worker once the whole tree is listed (not when stopped).
  bool start(std::shared_ptr<CredentialBackend> credentials, std::filesystem::path root, Drive drive,
             std::function<void(const std::filesystem::path&, const Drive&)> after_listing = {});

  // Asks every worker seeding drive `drive_id` to stop; returns at once.
  void stop_drive(std::string_view drive_id);

  // Asks every worker to stop and waits for each to end; later starts are refused.
  void stop_all();

  // How many workers have not ended yet.
  size_t running() const;

  // Waits until no worker runs, at most `timeout`; false when some still ran then.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  struct Worker {
    std::string drive_id;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<bool> done;  // guarded by mutex_
    std::thread thread;
  };
  void run(const std::shared_ptr<CredentialBackend>& credentials, const std::filesystem::path& root,
           const Drive& drive, const std::shared_ptr<std::atomic<bool>>& stop, const std::shared_ptr<bool>& done,
           const std::function<void(const std::filesystem::path&, const Drive&)>& after_listing);
  void join_ended_locked();

  std::shared_ptr<const RemoteDriveClient> client_;
  std::chrono::steady_clock::duration time_limit_;
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  std::vector<Worker> workers_;
  bool closed_ = false;
};

}  // namespace kelvo
