// The cloud spill-over: when the cloud history's quota is used up, the oldest versions
// that live only in the cloud history are brought back into a local folder (the
// spill-over folder) and then deleted from the cloud, freeing quota for new uploads.
//
// A pass (cloud_spillover_pass) runs only with the cloud history and its spill-over
// switched on (the "cloudHistory" preferences), when it was woken (an upload failed
// for lack of quota) or the quota (history/hooks/cloud_quota.h) reads used up, and at
// most once every 45 s. It moves at most the two oldest cloud-only versions (not
// pinned, not a milestone, no stored path, a cloud version id), each version's drive
// and file read from its history document: the download (history/hooks/
// cloud_version_download.h) goes to a temporary file beside the spill-over folder,
// is synced and checked (its length against sizeBytes, its SHA-256 against
// contentHash, where the version records them); then, under the file's stripe, it is
// renamed into place and the version recorded (one load, change and save through the
// file-history handle); only after that is the cloud copy deleted
// (history/hooks/cloud_version_edits.h). A failed download or record keeps the cloud
// copy and leaves no local file. Without the cloud hooks nothing is ever moved.
//
// The worker (CloudSpilloverWorker) is one owned thread that its owner joins; the
// upload paths wake it through the CloudSpilloverSignal in the services.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/app_state.h"
#include "history/location/storage_pools_config.h"

namespace kelvo::history {

inline constexpr std::string_view kCloudSpilloverPoolId = "cloud_spillover";
inline constexpr std::string_view kQuotaStateChangedEvent = "cloud-history:quota-state-changed";
inline constexpr size_t kSpilloverVersionsPerPass = 2;
inline constexpr std::chrono::seconds kSpilloverInterval{45};

// The folder spill-over copies go to, which the pool id "cloud_spillover" names: the
// preferences' cloudSpilloverLocalPath (trimmed) when it is set (none when it is not
// an existing folder: no other is tried); else the first pool of the setting, in the
// order of its file, whose path is an existing folder; else the history root.
std::optional<std::filesystem::path> cloud_spillover_folder(const std::filesystem::path& data_root,
                                                            const HistoryStoragePoolsConfig& config);

// The wake flag the worker waits on, installed in the services by its owner.
class CloudSpilloverSignal {
 public:
  // Wakes the worker: its next turn runs a pass even when the quota reads free.
  void wake();
  // Waits up to `timeout` for a wake or a stop; whether a wake came (the flag is
  // cleared). A wake given while nobody waits is seen by the next wait at once.
  bool wait(std::chrono::milliseconds timeout);
  void stop();
  bool stopping() const;
  // The throttle: true, noting `now`, unless a pass started less than 45 s before.
  bool claim_pass(std::chrono::steady_clock::time_point now);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;
  bool stopping_ = false;
  std::mutex throttle_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_pass_start_;
};

// The installed signal's wake; nothing when no worker runs. For the cloud upload
// paths after a "quota_exceeded" failure.
void wake_cloud_spillover_worker(const AppState& state);

// One turn of the worker, `woken` saying whether a wake started it; the versions it
// moved. The throttle is the installed signal's (none without one). When one or more moved: the usage summary's cache is dropped, the event
// "cloud-history:quota-state-changed" {} is sent and the cloud client is told the
// quota was freed. Takes each file's stripe in turn; the caller holds no lock.
size_t cloud_spillover_pass(const AppState& state, bool woken);

// The worker's thread: first the record of older spill-over versions' folders
// (spillover_migration.h), then a turn after each wake, or every 45 s. Installs its signal in
// the state's services; its end (or stop()) stops the thread between turns and joins
// it.
class CloudSpilloverWorker {
 public:
  explicit CloudSpilloverWorker(std::shared_ptr<AppState> state);
  ~CloudSpilloverWorker();
  CloudSpilloverWorker(const CloudSpilloverWorker&) = delete;
  CloudSpilloverWorker& operator=(const CloudSpilloverWorker&) = delete;
  void stop();

 private:
  std::shared_ptr<AppState> state_;
  std::shared_ptr<CloudSpilloverSignal> signal_;
  std::thread thread_;
};

}  // namespace kelvo::history
