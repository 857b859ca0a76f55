/*
 * Keeps under one mutex each drive's counts and the sets of drives looked at and unreachable, and
 * notes in changed_ whether a write altered anything. set_drive and set_unreachable each undo the
 * other's state, so a drive never has counts and the unreachable mark together. Readers get
 * copies, and take_changed lets the writer call announce_capture_progress only when something
 * differs.
 */
#include "watch/capture_progress.h"

#include <memory>
#include <utility>

namespace kelvo::watch {

void CaptureProgress::set_drive(std::string_view drive_id, const DriveCaptureProgress& progress) {
  std::lock_guard lock(mutex_);
  // emplace reports true only for a first insertion, so looking at a known drive again is no
  // change by itself.
  if (looked_drives_.emplace(drive_id).second) changed_ = true;
  if (auto gone = unreachable_drives_.find(drive_id); gone != unreachable_drives_.end()) {
    unreachable_drives_.erase(gone);
    changed_ = true;
  }
  // Equal counts leave changed_ as it was, so a drive where nothing moves causes no announcement.
  auto it = drives_.find(drive_id);
  if (it == drives_.end()) {
    drives_.emplace(std::string(drive_id), progress);
    changed_ = true;
  } else if (it->second != progress) {
    it->second = progress;
    changed_ = true;
  }
}

void CaptureProgress::set_unreachable(std::string_view drive_id) {
  std::lock_guard lock(mutex_);
  if (looked_drives_.emplace(drive_id).second) changed_ = true;
  if (unreachable_drives_.emplace(drive_id).second) changed_ = true;
  auto it = drives_.find(drive_id);
  // A drive without counts may still have been marked as changed by the two insertions above.
  if (it == drives_.end()) return;
  drives_.erase(it);
  changed_ = true;
}

bool CaptureProgress::unreachable(std::string_view drive_id) const {
  std::lock_guard lock(mutex_);
  return unreachable_drives_.contains(drive_id);
}

bool CaptureProgress::looked_at(std::string_view drive_id) const {
  std::lock_guard lock(mutex_);
  return looked_drives_.contains(drive_id);
}

std::set<std::string, std::less<>> CaptureProgress::looked_drives() const {
  std::lock_guard lock(mutex_);
  return looked_drives_;
}

void CaptureProgress::drop_drive(std::string_view drive_id) {
  std::lock_guard lock(mutex_);
  // The three containers are checked separately, because an unreachable drive has no entry in
  // drives_; dropping an unknown drive changes nothing.
  if (auto looked = looked_drives_.find(drive_id); looked != looked_drives_.end()) {
    looked_drives_.erase(looked);
    changed_ = true;
  }
  if (auto gone = unreachable_drives_.find(drive_id); gone != unreachable_drives_.end()) {
    unreachable_drives_.erase(gone);
    changed_ = true;
  }
  auto it = drives_.find(drive_id);
  if (it == drives_.end()) return;
  drives_.erase(it);
  changed_ = true;
}

void CaptureProgress::set_looked() {
  std::lock_guard lock(mutex_);
  // Nothing sets looked_ back to false, so only the first call marks a change.
  if (looked_) return;
  looked_ = true;
  changed_ = true;
}

CaptureProgressTotals CaptureProgress::totals() const {
  std::lock_guard lock(mutex_);
  CaptureProgressTotals totals;
  totals.looked = looked_;
  // waiting_new is a part of waiting, not an addition to it: drives with 3 waiting (1 new) and 2
  // waiting (2 new) give 5 and 3. One drive catching up is enough for the total to say so.
  for (const auto& [id, drive] : drives_) {
    totals.waiting += drive.waiting;
    totals.waiting_new += drive.waiting_new;
    totals.failed += drive.failed;
    totals.unreadable += drive.unreadable;
    totals.catching_up = totals.catching_up || drive.catching_up;
  }
  return totals;
}

std::map<std::string, DriveCaptureProgress, std::less<>> CaptureProgress::drives() const {
  std::lock_guard lock(mutex_);
  return drives_;
}

bool CaptureProgress::take_changed() {
  std::lock_guard lock(mutex_);
  // Reading and clearing under one lock keeps a change made just afterwards for the next call.
  return std::exchange(changed_, false);
}

CaptureProgress& install_capture_progress(Services& services) {
  if (auto* progress = services.find<CaptureProgress>()) return *progress;
  auto progress = std::make_shared<CaptureProgress>();
  // Taken before the move below, which leaves the local pointer null.
  CaptureProgress& ref = *progress;
  services.provide<CaptureProgress>(std::move(progress));
  return ref;
}

const CaptureProgress* find_capture_progress(const Services& services) { return services.find<CaptureProgress>(); }

void announce_capture_progress(const Services& services) {
  services.emit(kCaptureProgressEvent, "{}");
  if (services.tray_refresh) services.tray_refresh();
}

}  // namespace kelvo::watch
