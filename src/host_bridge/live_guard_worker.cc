/*
 * Runs checkpoint jobs one at a time on a background thread, with a single waiting slot in which a
 * newer job replaces an older one. Placing a job fills the slot and wakes the loop, which takes
 * it, runs it without the lock, logs the outcome and, on success, reports the update. The mutex
 * guards the slot and the stop flag, and one condition variable serves both the loop and those
 * waiting for idle. The checkpoint work resolves the drive and its source first, so a missing
 * credential or address ends a run early.
 */
#include "host_bridge/live_guard_worker.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/io_error.h"
#include "base/text.h"
#include "base/utf8.h"
#include "drives/drive_registry.h"
#include "history/index/history_index_file.h"
#include "history_commands/history_command_support.h"
#include "history_commands/restore/checkpoint_commands.h"
#include "os/credentials/credential_store.h"

namespace kelvo {

namespace {

// The kernel keeps 15 bytes of a thread's name: "live-guard-worker" shows cut so.
constexpr const char* kThreadName = "live-guard-work";

std::optional<std::filesystem::path> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::filesystem::path(std::string(trimmed));
}

bool is_webdav(const Drive& drive) { return ascii_equal_ignoring_case(drive.type, "webdav"); }

// lstat does not follow links, so a symbolic link is not counted as a regular file even when it
// points to one.
bool is_existing_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The local mount path wins for every drive type; the system mount path is a fallback for WebDAV
// drives alone.
std::optional<std::filesystem::path> drive_local_folder(const Drive& drive) {
  if (auto local = non_blank(drive.local_mount_path)) return local;
  if (is_webdav(drive)) return non_blank(drive.system_mount_path);
  return std::nullopt;
}

// An unknown drive, a missing folder on a non-WebDAV drive or a name that cannot be joined there
// is no error: the source comes back with its default kind. Failure codes arise only for a WebDAV
// drive without a usable local copy.
Result<LiveGuardSource> live_guard_checkpoint_source(const std::vector<Drive>& drives, const LiveGuardJob& job,
                                                     CredentialBackend& credentials) {
  const Drive* drive = nullptr;
  for (const Drive& candidate : drives) {
    if (candidate.id == job.drive_id) {
      drive = &candidate;
      break;
    }
  }
  LiveGuardSource source;
  source.source_kind = job.source_kind;
  if (drive == nullptr) return source;
  std::optional<std::filesystem::path> folder = drive_local_folder(*drive);
  if (!is_webdav(*drive)) {
    if (!folder) return source;
    // Existence is not checked here, because such a drive has no remote copy to turn to instead.
    auto joined = history_commands::join_relative_checked(*folder, job.file_name);
    if (joined.ok()) {
      source.kind = LiveGuardSource::Kind::local_file;
      source.local_path = std::move(*joined);
    }
    return source;
  }
  if (folder) {
    auto joined = history_commands::join_relative_checked(*folder, job.file_name);
    // A mounted copy that exists settles the source before any credential is looked up.
    if (joined.ok() && is_existing_regular_file(*joined)) {
      source.kind = LiveGuardSource::Kind::local_file;
      source.local_path = std::move(*joined);
      return source;
    }
  }
  // The checks run from the address to the user name to the password, and the first one missing
  // names the error. The credential store is asked last, so it is not touched for a drive whose
  // settings are incomplete.
  if (!non_blank(drive->server_url)) return failure("invalid_server_url");
  if (!non_blank(drive->username)) return failure("auth_failed");
  auto password = drive_password_get(credentials, drive->id);
  if (!password.ok()) return failure("keychain_error");
  // The password is tested for presence only and is not stored in the source.
  if (!*password || trim_unicode_whitespace(**password).empty()) return failure("missing_password");
  source.kind = LiveGuardSource::Kind::remote;
  source.source_kind = "remote";
  return source;
}

Status live_guard_checkpoint_file(const AppState& state, const LiveGuardJob& job) {
  // The index and the drives file are ensured before anything reads them, and each failure ends
  // the run with its own code.
  if (IoStatus index = history::history_index_ensure(state.root); !index.ok()) {
    return failure(io_error_code(index.error()));
  }
  if (IoStatus drives_file = ensure_drives_file(state.root); !drives_file.ok()) {
    return failure(io_error_code(drives_file.error()));
  }
  auto drives = load_drives(state.root);
  if (!drives.ok()) return failure(io_error_code(drives.error()));
  if (!state.services->credentials) return failure("keychain_error");
  auto source = live_guard_checkpoint_source(*drives, job, *state.services->credentials);
  if (!source.ok()) return failure(source.error());
  // The checkpoint refuses the Live Guard reason, so the server is never asked for
  // the content of a remote source.
  auto checkpoint = history_commands::history_create_live_guard_checkpoint(job.drive_id, job.file_name);
  if (!checkpoint.ok()) return failure(checkpoint.error());
  return {};
}

LiveGuardWorker::LiveGuardWorker(Runner run, LineSink log,
                                 std::function<void(const std::string&, const std::string&)> updated)
    : run_(std::move(run)), log_(std::move(log)), updated_(std::move(updated)) {
  // The default sink has to be in place before the thread starts, because the loop calls `log_`
  // without testing it.
  if (!log_) {
    log_ = [](std::string_view line) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
  }
  // Starting a thread can throw when the system has none to give. The object then still accepts
  // jobs but runs none, and stop() sees a thread that is not joinable and returns.
  try {
    thread_ = std::thread([this] { loop(); });
    (void)::pthread_setname_np(thread_.native_handle(), kThreadName);
  } catch (const std::system_error& e) {
    log_(std::string("[live_guard_worker] failed to spawn worker thread: ") + e.what());
  }
}

LiveGuardWorker::~LiveGuardWorker() { stop(); }

// A waiting job is dropped, since the loop tests the flag before taking one. A job already running
// is finished first when another thread calls this, so the call can last as long as that run.
void LiveGuardWorker::stop() {
  {
    // Setting the flag under the mutex keeps the loop from missing it between testing its
    // condition and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (!thread_.joinable()) return;
  // The last reference may go on the worker's own thread (a run that held the state).
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void LiveGuardWorker::place_job(LiveGuardJob job) {
  {
    std::lock_guard lock(mutex_);
    // While A runs, placing B and then C replaces B. The run of C then logs coalesced=1,
    // runs_total=2, coalesced_total=1 and enqueued_total=3, if A was the first job.
    if (pending_) coalesced_.fetch_add(1), coalesced_total_.fetch_add(1);
    pending_ = std::move(job);
    enqueued_total_.fetch_add(1);
  }
  // Idle waiters sleep on the same condition variable, so waking just one thread might wake a
  // waiter and leave the loop asleep.
  wake_.notify_all();
}

// Returns false when the limit passes first. An empty slot is not enough, because the job taken
// from it may still be running.
bool LiveGuardWorker::wait_until_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, limit, [this] { return !pending_ && !busy_.load(); });
}

void LiveGuardWorker::loop() {
  for (;;) {
    LiveGuardJob job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || pending_.has_value(); });
      if (stopping_) return;
      job = std::move(*pending_);
      pending_.reset();
      // Marked busy under the same lock that empties the slot, so a waiter cannot find the slot
      // empty and the worker not yet busy.
      busy_.store(true);
    }
    // Taking the count resets it, so jobs replaced during this run are counted towards the next
    // one.
    const uint64_t coalesced = coalesced_.exchange(0);
    const uint64_t runs = runs_total_.fetch_add(1) + 1;
    const uint64_t coalesced_total = coalesced_total_.load();
    const uint64_t enqueued_total = enqueued_total_.load();
    // The steady clock keeps the elapsed time right when the wall clock is changed during a run.
    const auto started = std::chrono::steady_clock::now();
    // The mutex is not held here, so new jobs can be placed during a long run. A worker built
    // without a runner fails each job with "live_guard_disabled".
    Status outcome = run_ ? run_(job) : Status(failure("live_guard_disabled"));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log_("[perf] live_guard_worker_run kind=normal drive=" + job.drive_id + " file=" + job.file_name +
         " coalesced=" + std::to_string(coalesced) + " runs_total=" + std::to_string(runs) +
         " coalesced_total=" + std::to_string(coalesced_total) + " enqueued_total=" + std::to_string(enqueued_total) +
         " elapsed_ms=" + std::to_string(elapsed) + " result=" + (outcome.ok() ? "ok" : "err"));
    if (!outcome.ok()) {
      log_("[live_guard_worker] checkpoint failed for " + job.drive_id + " / " + job.file_name + ": " + outcome.error());
    } else if (updated_) {
      updated_(job.drive_id, job.file_name);
    }
    // Idle only once the run's lines are written and its update told.
    {
      std::lock_guard lock(mutex_);
      // Changed under the mutex so that a waiter about to sleep cannot miss the notification that
      // follows.
      busy_.store(false);
    }
    wake_.notify_all();
  }
}

std::shared_ptr<LiveGuardWorker> start_live_guard_worker(const std::shared_ptr<AppState>& state) {
  // The callbacks keep a weak reference, so the worker does not keep the state alive between runs,
  // and a state that owned the worker would form no cycle with it.
  std::weak_ptr<AppState> weak = state;
  return std::make_shared<LiveGuardWorker>(
      [weak](const LiveGuardJob& job) -> Status {
        std::shared_ptr<AppState> held = weak.lock();
        // A job that starts after the state is gone ends as an ordinary failure, which the loop
        // logs.
        if (!held) return failure("runtime_stopped");
        return live_guard_checkpoint_file(*held, job);
      },
      LiveGuardWorker::LineSink{},
      [weak](const std::string& drive_id, const std::string& file_name) {
        std::shared_ptr<AppState> held = weak.lock();
        const std::string drive(trim_unicode_whitespace(drive_id));
        const std::string file(trim_unicode_whitespace(file_name));
        // The update is dropped without a word when the state is gone or either name is blank
        // after trimming.
        if (!held || drive.empty() || file.empty()) return;
        held->services->emit("history:live-guard-updated",
                             nlohmann::json{{"driveId", drive}, {"fileName", file}}.dump());
      });
}

}  // namespace kelvo
