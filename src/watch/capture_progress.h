// What the local watcher still has to record, for the pages and the tray: per drive,
// the files it found new or changed whose present content has no version yet, of
// those the files that have no version at all, and the files whose capture failed and
// is tried again, and the files that cannot be read; whether it has looked at every
// drive once since it started (its first cycle: until then nobody knows what a restart
// left unrecorded), and which drives it has looked at since they became watchable (a
// drive added between two cycles is not known until the watcher's first look at it).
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
#include <set>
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
  uint64_t unreadable = 0;   // files that cannot be read (permission denied), read again later
  bool catching_up = false;  // the drive's catch-up (at the watcher's start, or when it came back) goes on

  bool operator==(const DriveCaptureProgress&) const = default;
};

// The counts of every drive added up.
struct CaptureProgressTotals {
  bool looked = false;  // every drive was looked at once since the watcher started
  uint64_t waiting = 0;
  uint64_t waiting_new = 0;
  uint64_t failed = 0;
  uint64_t unreadable = 0;
  bool catching_up = false;

  bool operator==(const CaptureProgressTotals&) const = default;
};

class CaptureProgress {
 public:
  // The drive's counts, replacing what it had; the drive has been looked at.
  void set_drive(std::string_view drive_id, const DriveCaptureProgress& progress);
  // The drive was looked at, but its folder could not be: its counts go, and it is
  // unreachable until a look at it succeeds (set_drive) or it is dropped.
  void set_unreachable(std::string_view drive_id);
  // Whether the last look at the drive could not open its folder.
  bool unreachable(std::string_view drive_id) const;
  // The drive is no longer watched (removed, unmounted): its counts go, and it counts
  // as not looked at until the watcher looks at it again.
  void drop_drive(std::string_view drive_id);
  // Whether the watcher has looked at the drive since it became watchable.
  bool looked_at(std::string_view drive_id) const;
  // The drives looked at, by id.
  std::set<std::string, std::less<>> looked_drives() const;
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
  std::set<std::string, std::less<>> looked_drives_;
  std::set<std::string, std::less<>> unreachable_drives_;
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
