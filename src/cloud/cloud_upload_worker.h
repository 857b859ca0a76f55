// The uploads of new versions to the cloud history: one queue the captures note their
// versions in (history/hooks/cloud_version_uploads.h), and one worker thread that
// sends them one at a time and, between them, runs the upload loop over the versions
// still "pending" or "failed".
//
// Rules of the worker:
//  - a noted version is synced at once: its outcome recorded in its history document
//    ("synced" with its cloudVersionId through history_mark_version_cloud_synced, or
//    "failed"), the activity "cloud_history.sync" or "cloud_history.sync_failed", the
//    events "cloud-history:quota-state-changed" and "history:timeline-changed" after
//    a success;
//  - a version noted for upload, or whose upload failed, stays in the cloud upload
//    ledger (history/index/cloud_upload_ledger.h) until it is synced;
//  - a loop pass runs after a failed sync and otherwise every 45 s: up to three of the
//    ledger's versions that still wait (a snapshot, no cloudVersionId, not "synced"),
//    smallest version id first (byte order), whatever the age of their file; the
//    entries that no longer wait leave the ledger;
//  - a sync while the cloud history is off leaves in the ledger only a version stored
//    as "pending" or "failed";
//  - a version is never sent twice at once (an in-flight set on drive, file and
//    version); a version that failed waits before its next try, 1 min doubling to
//    1 h;
//  - "quota_exceeded" and "quota_exceeded_after_upload" wake the spill-over worker.
// The worker is owned by the program's setup (or by kelvo-invoke) and joined when its
// owner ends it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "core/app_state.h"
#include "history/hooks/cloud_version_uploads.h"

namespace kelvo::cloud {

using UploadKey = std::tuple<std::string, std::string, std::string>;  // drive, file, version

// The queue in the services; shared by the captures (which note) and the worker.
class CloudUploadQueue : public history::CloudVersionUploads {
 public:
  void version_appended(std::string_view drive_id, std::string_view file_name, std::string_view version_id) override;

  // Waits up to `timeout` for a noted version (returned) or a wake or stop (none).
  std::optional<UploadKey> next(std::chrono::milliseconds timeout, bool* woken);
  // True when nothing is noted.
  bool empty() const;
  void wake();
  void stop();
  // The worker ends once nothing is noted any more (no loop pass meanwhile).
  void finish();
  bool stopping() const;

  // The in-flight set: claim() is false when the version is already being sent.
  bool claim(const UploadKey& key);
  void release(const UploadKey& key);

  // The back-off of failed versions (steady clock).
  bool backing_off(const UploadKey& key, std::chrono::steady_clock::time_point now) const;
  void note_failure(const UploadKey& key, std::chrono::steady_clock::time_point now);
  void note_success(const UploadKey& key);
  // The wait before the next try of a version that failed `failures` times in a row.
  static std::chrono::seconds backoff_for(unsigned failures);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<UploadKey> queued_;
  bool woken_ = false;
  bool stopping_ = false;
  bool finishing_ = false;
  std::set<UploadKey> in_flight_;
  struct Backoff {
    unsigned failures = 0;
    std::chrono::steady_clock::time_point until;
  };
  std::map<UploadKey, Backoff> backoff_;
};

enum class SyncRecord { with_activity, quiet };

// One upload of a version and the record of its outcome (see the top of this file;
// `record` says whether the activity entries are appended, as for a capture's sync).
// Nothing when the cloud history is off.
void cloud_history_sync_version(const AppState& state, CloudUploadQueue* queue, const UploadKey& key,
                                SyncRecord record);

// One loop pass; the versions tried.
size_t cloud_history_upload_pass(const AppState& state, CloudUploadQueue& queue);

class CloudUploadWorker {
 public:
  // Installs a queue in the state's services and starts the thread.
  explicit CloudUploadWorker(std::shared_ptr<AppState> state,
                             std::chrono::milliseconds loop_interval = std::chrono::seconds(45));
  ~CloudUploadWorker();
  CloudUploadWorker(const CloudUploadWorker&) = delete;
  CloudUploadWorker& operator=(const CloudUploadWorker&) = delete;

  // Sends what is noted, then stops and joins (a short-lived program's end).
  void drain_and_stop();
  // Stops, ending an upload in progress (the client's transfers are cancelled: its
  // version is recorded "failed" for the next start's loop), and joins; what is still
  // noted is not sent.
  void stop();
  CloudUploadQueue& queue() { return *queue_; }

 private:
  void run();
  std::shared_ptr<AppState> state_;
  std::shared_ptr<CloudUploadQueue> queue_;
  std::chrono::milliseconds interval_;
  std::thread thread_;
};

}  // namespace kelvo::cloud
