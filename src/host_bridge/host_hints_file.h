// Metadata/LiveGuardHostHints.json: the latest state a host plug-in reported for each
// document (dirty, saving, a modal dialog up, the times since its last save
// notification and edit), kept for Live Guard. The document key is the drive id,
// U+001F and the file name, as the open-version context names them.
//
// Bounded so that it never reaches its reader's 64 MiB guard: at most
// kHostHintsMaxEntries entries and kHostHintsMaxKeyBytes bytes of keys, the entries
// with the oldest "updatedAtMs" dropped first. A file that cannot be read as the
// record (too large, not JSON, another shape) is moved aside ("oversized" or
// "corrupt", with a line on standard error) before a fresh one is written; it is
// never silently wiped. Its writer relies on the I/O lock its caller holds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/record_kit/fields.h"
#include "core/app_state.h"

namespace kelvo {

inline constexpr std::string_view kHostHintsRel = "Metadata/LiveGuardHostHints.json";
inline constexpr size_t kHostHintsMaxEntries = 1000;
inline constexpr size_t kHostHintsMaxKeyBytes = 16 * 1024 * 1024;

struct HostHintEntry {
  uint64_t updated_at_ms = 0;
  bool document_dirty = false;
  bool save_in_progress = false;
  bool modal_busy = false;
  std::optional<uint64_t> ms_since_save_notification;
  std::optional<uint64_t> ms_since_last_user_edit;
  bool operator==(const HostHintEntry&) const = default;
};

struct HostHintsFile {
  std::map<std::string, HostHintEntry> by_target;
  bool operator==(const HostHintsFile&) const = default;
};

// drive id + U+001F + file name.
std::string host_hint_key(std::string_view drive_id, std::string_view file_name);

// Sets the entry of the document to `entry` with "updatedAtMs" now (0 before 1970),
// replacing an older one, and writes the file atomically. The write's error.
IoStatus upsert_live_guard_host_hint(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                     HostHintEntry entry);

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<HostHintEntry> {
  using R = HostHintEntry;
  static constexpr std::string_view name = "HostHintEntry";
  static constexpr auto fields = std::tuple{
      field("updatedAtMs", &R::updated_at_ms).required(),
      field("documentDirty", &R::document_dirty).required(),
      field("saveInProgress", &R::save_in_progress).required(),
      field("modalBusy", &R::modal_busy).required(),
      field("msSinceSaveNotification", &R::ms_since_save_notification).optional(),
      field("msSinceLastUserEdit", &R::ms_since_last_user_edit).optional(),
  };
};

template <>
struct RecordSpec<HostHintsFile> {
  using R = HostHintsFile;
  static constexpr std::string_view name = "HostHintsFile";
  static constexpr auto fields = std::tuple{field("byTarget", &R::by_target)};
};

}  // namespace kelvo::kit
