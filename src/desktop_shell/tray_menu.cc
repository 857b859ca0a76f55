/*
 * Turns a snapshot into the tray's menu entries, keeps the targets behind those entries for later
 * clicks, and runs the refreshes that produce new snapshots. A refresh takes its snapshot on a
 * background task and applies it on the main thread; tray_menu_build then stores the targets
 * before it lays out the menu. Recent entries carry only an index in their id, so labels,
 * remembered targets and ids must keep the same order. Two flags under one mutex fold overlapping
 * refresh requests into a single further run.
 */
#include "desktop_shell/tray_menu.h"

#include <string>
#include <utility>

#include "drives/drive_commands.h"

namespace kelvo::desktop_shell {

using desktop::MenuItem;

std::vector<MenuItem> tray_menu_layout(const TrayMenuSnapshot& s) {
  const bool en = s.english;
  auto text = [en](const char* korean, const char* english) { return std::string(en ? english : korean); };
  std::vector<MenuItem> menu;
  menu.push_back(MenuItem::action(std::string(kTrayShow), text("KELVO 열기", "Open KELVO")));
  menu.push_back(MenuItem::separator());
  menu.push_back(
      MenuItem::action(std::string(kTrayStatus), tray_protection_label(s.protected_file_count, s.capture, s.concerns, en), false));
  menu.push_back(MenuItem::action(std::string(kTrayWeeklyDigest),
                                  tray_weekly_digest_label(s.week_protected_files, s.week_versions_added, en)));
  if (s.pending_save_conflict) {
    menu.push_back(MenuItem::action(std::string(kTrayUrgentSaveConflict), text("저장 충돌 해결", "Resolve save conflict")));
  }
  if (s.autorecover_orphans) {
    menu.push_back(MenuItem::action(std::string(kTrayUrgentAutorecover), text("AutoRecover 확인", "Check AutoRecover")));
  }
  menu.push_back(MenuItem::separator());
  const bool has_newest = s.restore_target.has_value();
  menu.push_back(MenuItem::action(std::string(kTrayManualBackup), text("수동 백업…", "Manual backup…"), has_newest));
  menu.push_back(MenuItem::action(std::string(kTrayRestore), text("복구하기…", "Restore…"), has_newest));
  std::vector<MenuItem> recent;
  for (size_t i = 0; i < s.recent_labels.size(); ++i) {
    // The index is the link to TrayMenuMemory: "tray_recent_0" stands for recent_target(0), so
    // recent_labels and recent_targets must match position by position.
    recent.push_back(MenuItem::action(std::string(kTrayRecentPrefix) + std::to_string(i), s.recent_labels[i]));
  }
  // This id begins with the same prefix as the numbered entries, so a click handler must tell it
  // apart before it reads an index.
  recent.push_back(MenuItem::action(std::string(kTrayRecentMore), text("더 보기", "Show more")));
  menu.push_back(MenuItem::submenu(text("최근 작업", "Recent work"), std::move(recent)));
  menu.push_back(MenuItem::separator());
  menu.push_back(MenuItem::action(std::string(kTrayDriveAdd), text("보호 폴더 추가…", "Add protected folder…")));
  // Left out entirely without folders, so that no empty submenu appears.
  if (!s.reveal_drives.empty()) {
    std::vector<MenuItem> folders;
    for (const Drive& drive : s.reveal_drives) {
      folders.push_back(MenuItem::action(std::string(kTrayRevealDrivePrefix) + drive.id, drive_display_name(drive)));
    }
    menu.push_back(MenuItem::submenu(text("보호 폴더 열기", "Open protected folder"), std::move(folders)));
  }
  menu.push_back(MenuItem::separator());
  menu.push_back(MenuItem::action(std::string(kTrayNavSafety), text("보호 & 기록", "Protection & History")));
  menu.push_back(MenuItem::action(std::string(kTrayNavSettings), text("설정", "Settings")));
  menu.push_back(MenuItem::action(std::string(kTrayCheckUpdate), text("업데이트 확인", "Check for updates")));
  menu.push_back(MenuItem::separator());
  menu.push_back(MenuItem::action(std::string(kTrayQuit), text("종료", "Quit")));
  return menu;
}

void TrayMenuMemory::remember(const TrayMenuSnapshot& snapshot) {
  std::lock_guard guard(mutex_);
  // Both values change under one lock, and a snapshot without a conflict clears the earlier one.
  recent_targets_ = snapshot.recent_targets;
  pending_save_conflict_ = snapshot.pending_save_conflict;
}

std::optional<TrayFileTarget> TrayMenuMemory::recent_target(uint64_t index) const {
  std::lock_guard guard(mutex_);
  // A click may carry an index from a longer, earlier menu: with 3 targets remembered, index 3
  // gives none.
  if (index >= recent_targets_.size()) return std::nullopt;
  return recent_targets_[index];
}

std::optional<TrayFileTarget> TrayMenuMemory::pending_save_conflict() const {
  std::lock_guard guard(mutex_);
  return pending_save_conflict_;
}

std::vector<MenuItem> tray_menu_build(TrayMenuMemory& memory, const TrayMenuSnapshot& snapshot) {
  memory.remember(snapshot);
  return tray_menu_layout(snapshot);
}

TrayMenuRefresher::TrayMenuRefresher(Hooks hooks) : shared_(std::make_shared<Shared>()) {
  shared_->hooks = std::move(hooks);
}

bool TrayMenuRefresher::request() {
  {
    std::lock_guard lock(shared_->mutex);
    // Testing and setting the flag under one lock lets just one of several simultaneous callers
    // start a refresh.
    if (shared_->in_flight) {
      shared_->again = true;
      return false;
    }
    shared_->in_flight = true;
  }
  // Called with the mutex released, because a hook that ran its task at once would reach finish,
  // which takes the same mutex.
  start(shared_);
  return true;
}

void TrayMenuRefresher::start(const std::shared_ptr<Shared>& shared) {
  // The task holds its own reference to the shared state, so it can outlive the refresher.
  shared->hooks.spawn_blocking([shared] {
    std::optional<TrayMenuSnapshot> snapshot = shared->hooks.take_snapshot();
    if (!snapshot) {
      // Without a snapshot nothing is applied, but the refresh must still be finished, or the flag
      // would stay set and block later requests.
      finish(shared);
      return;
    }
    shared->hooks.post_to_main([shared, snapshot = std::move(*snapshot)] {
      // Finishing before applying means that a request made from inside apply starts a new
      // refresh.
      finish(shared);
      shared->hooks.apply(snapshot);
    });
  });
}

void TrayMenuRefresher::finish(const std::shared_ptr<Shared>& shared) {
  {
    std::lock_guard lock(shared->mutex);
    if (!shared->again) {
      shared->in_flight = false;
      return;
    }
    // Say two requests came during a refresh: both set again, it is cleared once here, and one
    // more refresh starts with in_flight still set. If no other request comes, that refresh clears
    // in_flight.
    shared->again = false;
  }
  start(shared);
}

bool TrayMenuRefresher::in_flight() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->in_flight;
}

}  // namespace kelvo::desktop_shell
