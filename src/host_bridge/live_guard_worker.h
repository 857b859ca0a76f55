// The Live Guard worker: one thread, "live-guard-worker", that would take protective
// checkpoints of a drive's file one at a time, away from the threads that ask.
//
// Host-driven Live Guard checkpoints are switched off, so nothing in the program
// places a job: the thread sleeps on its condition variable from start to stop. A
// job placed anyway (tests do, through place_job) runs live_guard_checkpoint_file,
// which ends with "live_guard_disabled" once the source is found, and the run is
// reported by its timing line and its failure line.
//
// The worker is owned by the application state (AppState::live_guard_worker) and
// keeps the state only weakly; stop() (the program's end) or the destructor ends the
// wait and joins the thread. Its mutex is a leaf: it guards the one slot only and is
// held neither during a run nor while logging.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"
#include "drives/drive_records.h"
#include "os/credentials/credential_backend.h"

namespace kelvo {

struct LiveGuardJob {
  std::string drive_id;
  std::string file_name;
  std::string source_kind;
};

// Where a job's current content lies.
struct LiveGuardSource {
  enum class Kind { none, local_file, remote };
  Kind kind = Kind::none;
  std::filesystem::path local_path;  // local_file
  std::string source_kind;           // the job's, or "remote"
};

// The local folder of a drive: "localMountPath" trimmed when not blank; for a WebDAV
// drive (any ASCII case) else "systemMountPath" trimmed when not blank; else none.
std::optional<std::filesystem::path> drive_local_folder(const Drive& drive);

// The source of `job` among `drives` (the first whose id equals the job's byte for
// byte): no such drive, no local folder, or a file name that does not join under it
// (a ".." component, an absolute path): none. A WebDAV drive's local copy counts only
// when an existing regular file is there; without one the content would come from
// its server, which needs a "serverUrl" ("invalid_server_url"), a "username"
// ("auth_failed") and a stored password that is not blank ("keychain_error" when the
// store fails, "missing_password"), all checked before any request is sent.
Result<LiveGuardSource> live_guard_checkpoint_source(const std::vector<Drive>& drives, const LiveGuardJob& job,
                                                     CredentialBackend& credentials);

// One run: the history index and the drive registry made sure of and read (their
// I/O code on failure), the source found, and the Live Guard checkpoint asked for,
// which refuses with "live_guard_disabled". Nothing is downloaded or recorded.
Status live_guard_checkpoint_file(const AppState& state, const LiveGuardJob& job);

class LiveGuardWorker {
 public:
  using Runner = std::function<Status(const LiveGuardJob&)>;
  using LineSink = std::function<void(std::string_view line)>;

  // Starts the thread. `log` receives the timing and failure lines (standard error
  // when empty); `updated` is told of a run that succeeded (drive id, file name).
  LiveGuardWorker(Runner run, LineSink log = {},
                  std::function<void(const std::string&, const std::string&)> updated = {});
  ~LiveGuardWorker();
  LiveGuardWorker(const LiveGuardWorker&) = delete;
  LiveGuardWorker& operator=(const LiveGuardWorker&) = delete;

  // Puts `job` in the one slot; a job still waiting there is replaced and counted as
  // coalesced. No operation of the program calls it.
  void place_job(LiveGuardJob job);
  // Waits until the slot is empty and no run is in progress (a run ends once its lines
  // are written and its update told), at most `limit`.
  bool wait_until_idle(std::chrono::milliseconds limit);
  // Ends the wait and joins the thread (a run in progress finishes first).
  void stop();

  uint64_t runs_total() const { return runs_total_.load(); }
  bool busy() const { return busy_.load(); }
  // The thread's id while it runs.
  std::thread::id thread_id() const { return thread_.get_id(); }

 private:
  void loop();

  Runner run_;
  LineSink log_;
  std::function<void(const std::string&, const std::string&)> updated_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<LiveGuardJob> pending_;
  bool stopping_ = false;
  std::atomic<uint64_t> coalesced_{0};
  std::atomic<uint64_t> coalesced_total_{0};
  std::atomic<uint64_t> enqueued_total_{0};
  std::atomic<uint64_t> runs_total_{0};
  std::atomic<bool> busy_{false};
  std::thread thread_;
};

// The program's worker for `state`: runs live_guard_checkpoint_file on the state while
// it lives and tells the pages "history:live-guard-updated" {"driveId","fileName"}
// after a run that succeeded.
std::shared_ptr<LiveGuardWorker> start_live_guard_worker(const std::shared_ptr<AppState>& state);

}  // namespace kelvo
