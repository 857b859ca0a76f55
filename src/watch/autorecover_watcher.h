// The AutoRecover watcher: records the AutoRecover copies Photoshop keeps of its open
// documents (autorecover_capture.h) as versions of those documents.
//
// A pass, while adobeAutorecoverEnabled is on, lists each watched folder
// (autorecover_folders.h; its sub-folders are never entered) and looks at its PSD and
// PSB entries that are regular files (a link is never followed, whatever it leads
// to). A copy is captured once its modification time and size have held from one pass
// to the next (a copy Photoshop is still writing waits), once per change: the file
// opened is the one that held, checked again after the open. A capture that fails for
// a passing reason (a full disk) is tried again at the next pass; a copy that belongs
// to no document waits for its next change. The memory of the copies (path, time,
// size, whether captured) lives as long as the watcher and is never written down, so
// the copies present at a start are captured at the start's second pass.
//
// One watcher runs in the program, on its own thread (AutoRecoverWatcherThread, a pass
// every 5 s, the first at once), woken by the command that switches the capture on
// (wake_autorecover_watcher) instead of a second watcher being started. Not
// thread-safe: one thread runs the passes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/app_state.h"
#include "watch/open_copy_watch.h"
#include "watch/periodic_watcher_thread.h"

namespace kelvo::watch {

// The wait after each pass, and between looks at the preference while it is off.
inline constexpr std::chrono::seconds kAutoRecoverWatcherPause{5};

struct AutoRecoverWatcherOptions {
  // How a version is recorded; empty: capture::record_local_version.
  VersionCapture capture;
};

class AutoRecoverWatcher {
 public:
  explicit AutoRecoverWatcher(std::shared_ptr<const AppState> state, AutoRecoverWatcherOptions options = {});

  // One pass (nothing while the preference is off), with the folders and the
  // environment of this moment (autorecover_environment_now).
  void run_pass();

  // Makes a pass in progress end soon (between files). From any thread.
  void request_stop() { stop_.store(true); }
  bool stopping() const { return stop_.load(); }

  // The captures recorded so far (new versions or not; read from any thread).
  uint64_t captures_recorded() const { return captures_recorded_.load(); }

 private:
  struct SeenCopy {
    int64_t modified_ns = 0;
    uint64_t size = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    bool done = false;  // captured, or looked at and matched nothing, at this time and size
  };
  void folder_pass(const std::string& folder);

  std::shared_ptr<const AppState> state_;
  AutoRecoverWatcherOptions options_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> captures_recorded_{0};
  std::map<std::string, SeenCopy, std::less<>> seen_;
};

// What wakes the AutoRecover watcher, installed in the services by its thread.
class AutoRecoverWake final : public WatcherWake {};

// Ends the AutoRecover watcher's wait at once when one runs (after its preference was
// switched on); nothing otherwise.
void wake_autorecover_watcher(const Services& services);

// The AutoRecover watcher's thread, owned by the program's setup: installs its
// AutoRecoverWake in `state`'s services, then runs a pass at once and one every
// kAutoRecoverWatcherPause until it is stopped (stop() or the destructor end the wait
// or the pass soon and join the thread).
class AutoRecoverWatcherThread {
 public:
  explicit AutoRecoverWatcherThread(std::shared_ptr<const AppState> state, AutoRecoverWatcherOptions options = {});
  ~AutoRecoverWatcherThread() { stop(); }
  AutoRecoverWatcherThread(const AutoRecoverWatcherThread&) = delete;
  AutoRecoverWatcherThread& operator=(const AutoRecoverWatcherThread&) = delete;

  void stop();
  uint64_t passes_done() const { return thread_ ? thread_->passes_done() : 0; }
  // Waits until `passes` passes have finished, at most `limit`; whether they have.
  bool wait_for_passes(uint64_t passes, std::chrono::milliseconds limit) {
    return thread_ && thread_->wait_for_passes(passes, limit);
  }
  const AutoRecoverWatcher& watcher() const { return watcher_; }

 private:
  AutoRecoverWatcher watcher_;
  std::unique_ptr<PeriodicWatcherThread> thread_;
};

}  // namespace kelvo::watch
