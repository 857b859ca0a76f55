// The tray menu: its entries laid out from a snapshot (tray_snapshot.h), what the
// built menu leaves for its click handler (the recent files and the save conflict it
// showed), and the refresh that takes a snapshot off the main thread and applies it
// there, one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/menu_model.h"
#include "desktop_shell/tray_snapshot.h"

namespace kelvo::desktop_shell {

// Ids of the tray menu's entries.
inline constexpr std::string_view kTrayShow = "tray_show";
inline constexpr std::string_view kTrayStatus = "tray_status";
inline constexpr std::string_view kTrayWeeklyDigest = "tray_weekly_digest";
inline constexpr std::string_view kTrayUrgentSaveConflict = "tray_urgent_save_conflict";
inline constexpr std::string_view kTrayUrgentAutorecover = "tray_urgent_autorecover";
inline constexpr std::string_view kTrayManualBackup = "tray_action_manual_backup";
inline constexpr std::string_view kTrayRestore = "tray_action_restore";
inline constexpr std::string_view kTrayRecentPrefix = "tray_recent_";  // + the index from 0
inline constexpr std::string_view kTrayRecentMore = "tray_recent_more";
inline constexpr std::string_view kTrayDriveAdd = "tray_drive_add";
inline constexpr std::string_view kTrayRevealDrivePrefix = "tray_reveal_drive_";  // + the drive id
inline constexpr std::string_view kTrayNavSafety = "tray_nav_safety";
inline constexpr std::string_view kTrayNavSettings = "tray_nav_settings";
inline constexpr std::string_view kTrayCheckUpdate = "tray_check_update";
inline constexpr std::string_view kTrayQuit = "tray_quit";

// The menu of `snapshot`, Korean unless snapshot.english: open, status (disabled),
// the save conflict when there is one, "Check AutoRecover" / "AutoRecover 확인" while
// AutoRecover copies were recorded for a document told by name alone, manual backup
// and restore (enabled with a newest file), "Recent work" (one entry per recent file,
// then "Show more"), add a folder, "Open protected folder" (only with local folders),
// the two pages and quit, with separators between the groups. Every entry leads to
// what it names; the week report and the update check are left out until their pages
// exist.
std::vector<desktop::MenuItem> tray_menu_layout(const TrayMenuSnapshot& snapshot);

// What the menu built last showed, for its click handler: the recent file of each
// "tray_recent_<n>" entry and the save conflict of the urgent entry. Thread-safe.
class TrayMenuMemory {
 public:
  // Replaces what is remembered by the snapshot's recent targets and conflict.
  void remember(const TrayMenuSnapshot& snapshot);
  // The recent file of entry `index`, none beyond the remembered list.
  std::optional<TrayFileTarget> recent_target(uint64_t index) const;
  // The conflict of the urgent entry, none when the menu had none.
  std::optional<TrayFileTarget> pending_save_conflict() const;

 private:
  mutable std::mutex mutex_;  // never held across file reads or emits
  std::vector<TrayFileTarget> recent_targets_;
  std::optional<TrayFileTarget> pending_save_conflict_;
};

// Remembers the snapshot's targets in `memory`, then lays out its menu.
std::vector<desktop::MenuItem> tray_menu_build(TrayMenuMemory& memory, const TrayMenuSnapshot& snapshot);

// One refresh at a time, none lost: requests made while one is between its request
// and the moment its snapshot reached the main thread are folded into one more
// refresh, started once that snapshot is there (what changed meanwhile may be missing
// from it), so the menu always ends up as the latest request found things.
class TrayMenuRefresher {
 public:
  struct Hooks {
    // Takes the snapshot (none: nothing to show). Runs on `spawn_blocking`.
    std::function<std::optional<TrayMenuSnapshot>()> take_snapshot;
    std::function<void(std::function<void()>)> spawn_blocking;
    // Runs a function on the main thread (later).
    std::function<void(std::function<void()>)> post_to_main;
    // Builds and sets the menu of a snapshot; on the main thread.
    std::function<void(const TrayMenuSnapshot&)> apply;
  };

  explicit TrayMenuRefresher(Hooks hooks);

  // Starts a refresh and returns at once; false when one is in flight: then one more
  // refresh runs after it (however many requests came meanwhile). Any thread.
  bool request();
  // True between an accepted request and the snapshot of its last refresh (the one
  // more included) reaching the main thread (the flag is cleared before the menu is
  // applied).
  bool in_flight() const;

 private:
  struct Shared {
    Hooks hooks;
    mutable std::mutex mutex;  // a leaf: held only to read or change the two flags
    bool in_flight = false;
    bool again = false;  // a request came while one was in flight
  };
  static void start(const std::shared_ptr<Shared>& shared);
  // The refresh in flight is done: starts the one more when it was asked for (the
  // flag stays set), else clears the flag.
  static void finish(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;  // tasks keep it while they run
};

}  // namespace kelvo::desktop_shell
