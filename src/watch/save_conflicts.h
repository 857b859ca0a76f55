// Save conflicts towards the user: the event "history:save-conflict" for the pages and
// the pending save-conflict slot that the tray menu shows. The slot is one object
// installed in the application state's services (install_pending_save_conflict_slot
// at setup, before any watcher thread starts), so each test gets a fresh one. Every
// function here may run on any thread.
//
// After a note the tray menu is asked to refresh (Services::tray_refresh); its rebuild
// reads the slot (peek_pending_save_conflict), its conflict item empties it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/app_state.h"
#include "core/services.h"

namespace kelvo::watch {

inline constexpr std::string_view kSaveConflictEvent = "history:save-conflict";

// The latest save conflict, waiting for the tray.
struct PendingSaveConflict {
  std::string drive_id;
  std::string file_name;
  std::optional<std::string> event_id;
  std::optional<std::string> stable_file_id;

  bool operator==(const PendingSaveConflict&) const = default;
};

// The slot itself: empty at start; a new conflict replaces the previous one.
class PendingSaveConflictSlot {
 public:
  void replace(PendingSaveConflict conflict);
  // The content, leaving the slot as it is.
  std::optional<PendingSaveConflict> peek() const;
  // The content, emptying the slot.
  std::optional<PendingSaveConflict> take();

 private:
  mutable std::mutex mutex_;
  std::optional<PendingSaveConflict> conflict_;
};

// The slot of `services`, installed when it has none yet. Call it at setup before
// other threads use the services: installing is not safe against concurrent finds.
PendingSaveConflictSlot& install_pending_save_conflict_slot(Services& services);

// The event payload (keys sorted): driveId and fileName trimmed; stableFileId when the
// stable id is present and not blank (trimmed); event when the opened-from id is
// present, not blank and does not begin with "path:" (trimmed).
nlohmann::json save_conflict_payload(std::string_view drive_id, std::string_view file_name,
                                     std::optional<std::string_view> stable_file_id,
                                     std::optional<std::string_view> opened_from_version_id);

// Reports a conflict: nothing when the trimmed drive id or file name is empty, or
// while no window exists (services->events is null); otherwise notes it for the tray
// (tray_note_save_conflict with the payload's stableFileId and event) and emits
// kSaveConflictEvent with the payload (Services::emit).
void emit_save_conflict(const AppState& state, std::string_view drive_id, std::string_view file_name,
                        std::optional<std::string_view> stable_file_id,
                        std::optional<std::string_view> opened_from_version_id);

// Replaces the pending slot's content with this conflict (drive id and file name
// trimmed), then asks for a tray refresh. Without an installed slot the note is dropped.
void tray_note_save_conflict(const Services& services, std::string_view drive_id, std::string_view file_name,
                             std::optional<std::string_view> stable_file_id,
                             std::optional<std::string_view> event_id);

// For the tray menu when its save-conflict item is used: the pending conflict, and the
// slot emptied. None when the slot is empty or not installed.
std::optional<PendingSaveConflict> take_pending_save_conflict(const Services& services);

// For the tray menu's rebuild: the pending conflict without emptying the slot.
std::optional<PendingSaveConflict> peek_pending_save_conflict(const Services& services);

}  // namespace kelvo::watch
