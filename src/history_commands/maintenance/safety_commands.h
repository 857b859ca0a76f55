// The protection summary the pages and the tray show, the orphaned file histories of a
// drive (the candidates for relinking), and the two array fields of a page of versions.
#pragma once

#include <span>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"
#include "core/argument_types.h"
#include "drives/drive_records.h"
#include "history/records/history_command_records.h"
#include "history/records/history_index.h"
#include "history/records/local_history_document.h"
#include "history/records/local_history_version.h"
#include "watch/capture_progress.h"

namespace kelvo::history_commands {

// One drive's part of what the watcher still has to record (watch/capture_progress.h).
struct CaptureStatusDrive {
  std::string drive_id;
  uint64_t waiting = 0;
  uint64_t waiting_new = 0;
  uint64_t failed = 0;
  uint64_t unreadable = 0;
  bool catching_up = false;

  bool operator==(const CaptureStatusDrive&) const = default;
};

// What the local watcher still has to record, while one runs.
struct CaptureStatus {
  bool checking = false;  // it has not looked at every drive since it started, or since it was added
  bool checking_added = false;  // of those, a drive added since the first cycle (not a restart's catch-up)
  uint64_t waiting = 0;      // new or changed files not yet recorded
  uint64_t waiting_new = 0;  // of those, files without any version
  uint64_t failed = 0;       // files whose capture failed and is tried again
  uint64_t unreadable = 0;   // files that cannot be read (permission denied), read again later
  uint64_t total = 0;        // the protected files and the waiting ones without a version
  std::vector<CaptureStatusDrive> drives;  // the drives with something waiting or failed, by id

  bool operator==(const CaptureStatus&) const = default;
};

// Something that keeps the protection from being "safe" although nothing waits, with
// the drive it concerns: "no_folders" (no folder or drive protects anything: no
// mounted local folder, no mounted WebDAV drive kept for protection; no drive named),
// "folder_unreachable" (the watcher looked at a mounted local folder and could not open
// it: gone, moved, unplugged), "drive_error" (a mounted WebDAV drive, or the cloud
// history drive, whose last connection needs the user to change something: a wrong
// password, a path that is gone).
struct ProtectionConcern {
  std::string kind;
  std::string drive_id;    // empty for "no_folders"
  std::string drive_name;  // as the registry names the drive

  bool operator==(const ProtectionConcern&) const = default;
};

// The protection summary the History page, the Protection page and the tray show: the
// history index's stored summary with its protected-file count recomputed
// (history_index_safety_status), and, while a watcher runs, what it still has to
// record. The level is "danger" when a capture failed or a file cannot be read (or the
// stored summary says so: a content that could not be stored), else "recording" while
// files wait or the watcher has not looked at every drive yet (one added since its
// last cycle included), else the stored level; "safe" therefore only when every file
// of every watched drive has its version. Each concern (registry order) turns a "safe"
// into "risky"; the pages say what to do about it.
struct ProtectionStatus {
  std::string level;  // "safe", "recording", "risky" or "danger"
  std::string subtitle;  // the stored subtitle
  uint64_t last_updated_ms = 0;
  uint32_t protected_file_count = 0;
  std::optional<CaptureStatus> capture;  // none while no watcher runs
  std::vector<ProtectionConcern> concerns;

  bool operator==(const ProtectionStatus&) const = default;
};

// The summary of `stored` (its protected count already fresh) with the counts of
// `progress` (null: no watcher runs) and the concerns of the registry's `drives`:
// every drive the watcher looks at (watch::drive_is_watchable_local) is "checking"
// until the watcher has looked at it.
ProtectionStatus protection_status_of(const history::SafetyStatus& stored, const watch::CaptureProgress* progress,
                                      const std::vector<Drive>& drives);

// The concerns of the registry's `drives` (registry order) with what the watcher's
// `progress` (may be null) found of their folders.
std::vector<ProtectionConcern> protection_concerns_of(const std::vector<Drive>& drives,
                                                      const watch::CaptureProgress* progress);

// protection_status_of the index's summary of `state`, its services' progress and the
// registry's drives. Takes no lock (reads the index file and the registry whole); the
// index's load failure (an unreadable registry adds no drive and no concern).
IoResult<ProtectionStatus> protection_status_now(const AppState& state);

// The number of protected files of `state`: the history index's count
// (history_index_protected_file_count), or, once the index is full and so no longer
// names every file, the timeline archive's when that is larger. Saturated at 2^32 - 1.
uint32_t protected_file_count_now(const AppState& state);

// protection_status_now as a command. `drive_id` is trimmed (blank: absent) and must be
// at most 8192 bytes ("invalid_input"); it does not narrow the result. Under the I/O
// lock, after history_index_ensure.
Result<ProtectionStatus> history_get_safety_status(AppState& state, std::optional<std::string> drive_id);

// The drive's histories whose file no longer exists (file_identity_orphan_candidates),
// newest first, at most `limit` (absent: 100; clamped to 1..500); `exclude_file_name`
// (trimmed, blank: none) is left out by its file-name key. Under the I/O lock, after
// history_index_ensure. Errors: "io_error", the ensure's and the listing's codes.
Result<std::vector<history::OrphanFileHistoryRow>> history_list_orphan_file_histories(
    AppState& state, DriveId drive_id, std::optional<uint32_t> limit, std::optional<std::string> exclude_file_name);

// Appends `"branches":[...]` (compact LocalHistoryBranch objects, in list order) to the
// page object being written in `object_text`, after a comma unless the object is still
// empty ("{").
void serialize_history_branches_field(std::string& object_text, const std::vector<history::LocalHistoryBranch>& branches);

// Appends `"versions":[...]` (compact LocalHistoryVersion objects) the same way.
void serialize_history_versions_field(std::string& object_text, const history::LocalHistoryVersions& versions);

}  // namespace kelvo::history_commands

namespace kelvo::kit {

template <>
struct RecordSpec<history_commands::CaptureStatusDrive> {
  using R = history_commands::CaptureStatusDrive;
  static constexpr std::string_view name = "CaptureStatusDrive";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id),
      field("waiting", &R::waiting),
      field("waitingNew", &R::waiting_new),
      field("failed", &R::failed),
      field("unreadable", &R::unreadable),
      field("catchingUp", &R::catching_up),
  };
};

template <>
struct RecordSpec<history_commands::CaptureStatus> {
  using R = history_commands::CaptureStatus;
  static constexpr std::string_view name = "CaptureStatus";
  static constexpr auto fields = std::tuple{
      field("checking", &R::checking),
      field("checkingAdded", &R::checking_added),
      field("waiting", &R::waiting),
      field("waitingNew", &R::waiting_new),
      field("failed", &R::failed),
      field("unreadable", &R::unreadable),
      field("total", &R::total),
      field("drives", &R::drives),
  };
};

template <>
struct RecordSpec<history_commands::ProtectionConcern> {
  using R = history_commands::ProtectionConcern;
  static constexpr std::string_view name = "ProtectionConcern";
  static constexpr auto fields = std::tuple{
      field("kind", &R::kind),
      field("driveId", &R::drive_id).when_not_empty(),
      field("driveName", &R::drive_name).when_not_empty(),
  };
};

template <>
struct RecordSpec<history_commands::ProtectionStatus> {
  using R = history_commands::ProtectionStatus;
  static constexpr std::string_view name = "ProtectionStatus";
  static constexpr auto fields = std::tuple{
      field("level", &R::level),
      field("subtitle", &R::subtitle),
      field("lastUpdatedMs", &R::last_updated_ms),
      field("protectedFileCount", &R::protected_file_count),
      field("capture", &R::capture).when_present(),
      field("concerns", &R::concerns).when_not_empty(),
  };
};

}  // namespace kelvo::kit
