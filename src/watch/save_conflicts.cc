/*
 * Turns a save conflict into a JSON event and a note in a one-place slot. emit_save_conflict
 * builds the payload first and takes the note's optional ids back out of it, so the event and the
 * tray agree on what was trimmed or left out. The slot is found through the services at each use,
 * and its mutex guards the content between the reporting threads and the tray's reads. A reader
 * gets its own copy or the moved-out value, never a reference into the slot.
 */
#include "watch/save_conflicts.h"

#include <memory>
#include <utility>

#include "base/json.h"

#include "base/utf8.h"

namespace kelvo::watch {
namespace {

constexpr std::string_view kPathIdPrefix = "path:";

std::string conflict_text_trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// The trimmed text when it is present and not blank.
std::optional<std::string> present_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string t = conflict_text_trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> text_member(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The view points into the caller's string, so it must not outlive the optional passed in.
std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

void PendingSaveConflictSlot::replace(PendingSaveConflict conflict) {
  std::lock_guard lock(mutex_);
  conflict_ = std::move(conflict);
}

std::optional<PendingSaveConflict> PendingSaveConflictSlot::peek() const {
  std::lock_guard lock(mutex_);
  return conflict_;
}

std::optional<PendingSaveConflict> PendingSaveConflictSlot::take() {
  std::lock_guard lock(mutex_);
  // The exchange leaves the slot disengaged; a plain move would leave it holding a moved-from
  // conflict that still counts as present.
  return std::exchange(conflict_, std::nullopt);
}

PendingSaveConflictSlot& install_pending_save_conflict_slot(Services& services) {
  if (auto* slot = services.find<PendingSaveConflictSlot>()) return *slot;
  auto slot = std::make_shared<PendingSaveConflictSlot>();
  // The reference is taken first because the move below empties the pointer.
  PendingSaveConflictSlot& ref = *slot;
  services.provide<PendingSaveConflictSlot>(std::move(slot));
  return ref;
}

nlohmann::json save_conflict_payload(std::string_view drive_id, std::string_view file_name,
                                     std::optional<std::string_view> stable_file_id,
                                     std::optional<std::string_view> opened_from_version_id) {
  nlohmann::json payload = nlohmann::json::object();
  payload["driveId"] = conflict_text_trimmed(drive_id);
  payload["fileName"] = conflict_text_trimmed(file_name);
  if (auto stable = present_text(stable_file_id)) payload["stableFileId"] = *stable;
  // The prefix is tested on the trimmed text: " path:a" gives no event member, while " v1 " gives
  // "v1".
  if (auto opened_from = present_text(opened_from_version_id); opened_from && !opened_from->starts_with(kPathIdPrefix)) {
    payload["event"] = *opened_from;
  }
  return payload;
}

void emit_save_conflict(const AppState& state, std::string_view drive_id, std::string_view file_name,
                        std::optional<std::string_view> stable_file_id,
                        std::optional<std::string_view> opened_from_version_id) {
  const std::string drive = conflict_text_trimmed(drive_id);
  const std::string file = conflict_text_trimmed(file_name);
  if (drive.empty() || file.empty()) return;
  // No window yet: nothing to tell, and the tray is not noted either.
  if (!state.services->events) return;
  const nlohmann::json payload = save_conflict_payload(drive, file, stable_file_id, opened_from_version_id);
  // The note comes before the event. The strings made by text_member are temporaries that live
  // until this call returns, so the views into them stay valid throughout it.
  tray_note_save_conflict(*state.services, drive, file, as_view(text_member(payload, "stableFileId")),
                          as_view(text_member(payload, "event")));
  state.services->emit(kSaveConflictEvent, payload.dump());
}

void tray_note_save_conflict(const Services& services, std::string_view drive_id, std::string_view file_name,
                             std::optional<std::string_view> stable_file_id,
                             std::optional<std::string_view> event_id) {
  auto* slot = services.find<PendingSaveConflictSlot>();
  if (!slot) return;
  PendingSaveConflict conflict;
  conflict.drive_id = conflict_text_trimmed(drive_id);
  conflict.file_name = conflict_text_trimmed(file_name);
  // The ids are copied as given, without trimming or a blank test; emit_save_conflict passes them
  // already normalised.
  if (event_id) conflict.event_id = std::string(*event_id);
  if (stable_file_id) conflict.stable_file_id = std::string(*stable_file_id);
  // replace() has released the slot's mutex when it returns, so a refresh that peeks at the slot
  // at once does not deadlock.
  slot->replace(std::move(conflict));
  if (services.tray_refresh) services.tray_refresh();
}

std::optional<PendingSaveConflict> take_pending_save_conflict(const Services& services) {
  auto* slot = services.find<PendingSaveConflictSlot>();
  return slot ? slot->take() : std::nullopt;
}

std::optional<PendingSaveConflict> peek_pending_save_conflict(const Services& services) {
  auto* slot = services.find<PendingSaveConflictSlot>();
  return slot ? slot->peek() : std::nullopt;
}

}  // namespace kelvo::watch
