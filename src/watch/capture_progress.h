// What the local watcher still has to record, for the pages and the tray: per drive,
// the files it found new or changed whose present content has no version yet, of
// those the files that have no version at all, and the files whose capture failed and
// is tried again; and whether it has looked at every drive once since it started (its
// first cycle: until then nobody knows what a restart left unrecorded).
//
// One object installed in the services (install_capture_progress, by setup before
// the watcher's thread starts, only where a watcher runs), so each test gets a fresh
// one. The watcher's thread writes it (watch/local_watcher.h: after each turn's scan,
// before each batch of its captures is written, after the turn), any thread reads it.
// After a change the watcher announces it (announce_capture_progress): the event
// kCaptureProgressEvent for the pages and a tray refresh.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/services.h"

namespace kelvo::watch {

// The pages' event after the counts changed (payload {}).
inline constexpr std::string_view kCaptureProgressEvent = "history:capture-progress";

// One drive's counts. A file is counted in one of them at most.
struct DriveCaptureProgress {
  uint64_t waiting = 0;      // new or changed, settled or still being written, not yet recorded
  uint64_t waiting_new = 0;  // of those, files without any version
  uint64_t failed = 0;       // a capture that failed (a full disk, a busy file), tried again
  bool catching_up = false;  // the drive's catch-up (at the watcher's start, or when it came back) goes on

  bool operator==(const DriveCaptureProgress&) const = default;
};

// The counts of every drive added up.
struct CaptureProgressTotals {
  bool looked = false;  // every drive was looked at once since the watcher started
  uint64_t waiting = 0;
  uint64_t waiting_new = 0;
  uint64_t failed = 0;
  bool catching_up = false;

  bool operator==(const CaptureProgressTotals&) const = default;
};

class CaptureProgress {
 public:
  // The drive's counts, replacing what it had.
  void set_drive(std::string_view drive_id, const DriveCaptureProgress& progress);
  // The drive is no longer looked at (removed, unmounted, its folder gone): its counts go.
  void drop_drive(std::string_view drive_id);
  // The watcher's first cycle has looked at every drive.
  void set_looked();

  CaptureProgressTotals totals() const;
  std::map<std::string, DriveCaptureProgress, std::less<>> drives() const;
  // Counts since the last call, by which the watcher tells whether to announce: true
  // when a change was made since it was last asked.
  bool take_changed();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, DriveCaptureProgress, std::less<>> drives_;
  bool looked_ = false;
  bool changed_ = false;
};

// The progress of `services`, installed when it has none yet. Call it at setup before
// other threads use the services: installing is not safe against concurrent finds.
CaptureProgress& install_capture_progress(Services& services);

// The installed progress, or null (no watcher runs: kelvo-invoke, most tests).
const CaptureProgress* find_capture_progress(const Services& services);

// After the counts changed: emits kCaptureProgressEvent {} (Services::emit) and asks
// for a tray refresh (Services::tray_refresh).
void announce_capture_progress(const Services& services);

}  // namespace kelvo::watch
