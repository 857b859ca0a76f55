// The History page's lists of recent work: the recent saves of every tracked file,
// the annotations of a batch of recent events, and the per-file counts of a batch of
// files. All three write nothing themselves (the loads they call may write back what
// they derive) and answer no partial result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"
#include "drives/commands/command_records.h"
#include "history/records/history_command_records.h"
#include "history/records/recent_file_item.h"

namespace kelvo::history_commands {

// Without a limit the list holds this many items; no list holds more than the cap.
inline constexpr uint32_t kRecentFilesDefaultLimit = 10;
inline constexpr uint32_t kRecentFilesMaxLimit = 8000;
// The activity log is read four entries per listed item, within these bounds.
inline constexpr uint32_t kRecentActivityWindowMin = 40;
inline constexpr uint32_t kRecentActivityWindowMax = 600;
// At most this many distinct events, or files, are looked at per call.
inline constexpr size_t kRecentEventMetaMax = 400;
inline constexpr size_t kFileSummariesMax = 200;

// One entry of history_get_recent_event_meta.
struct RecentEventMeta {
  std::string id;
  std::string drive_id;
  std::string file_name;
  bool pinned = false;
  std::string note;
  std::vector<std::string> tags;
  bool has_snapshot = false;          // a non-blank snapshotRel or thumbRel
  bool restorable_indicator = false;  // history::version_is_restorable
  std::optional<std::string> storage_pool_id;
};

// The recent saves, newest first, at most `limit` (none: 10; cut to 8000; 0 gives an
// empty list), of the drive `drive_id` when given (trimmed; blank counts as none; over
// 8192 bytes "invalid_input"): the history index's list (history_list_recent_files_core),
// the cloud history's recent versions (cloud_history_recent), and the activity log's
// "history.auto_saved" entries that no listed item already stands for (not of
// cloud-history drives; an unreadable log adds nothing), merged without doubles
// (recent_items_merge_cloud). Each item is named after its drive's display name when
// that is a real name, else after the only local drive's name when there is one.
// The I/O lock is held while the history index, drives.json and the activity log are
// ensured, the registry loaded and the index's list read (that read writes the index
// under the history index lock); "io_error" when it is broken, the codes of those steps.
Result<std::vector<history::RecentFileItem>> history_list_recent_files(AppState& state,
                                                                        std::optional<std::string> drive_id,
                                                                        std::optional<uint32_t> limit);

// The pin, note, tags and stored-content flags of each requested event (a version id
// of the file's history), in request order grouped by file. Events with a blank or
// oversized text (id and file name 262144 bytes, drive id 8192) and repeats are
// skipped; at most 400 distinct events are taken. An id that names no version gives an
// empty entry. Each file's history is loaded once (local_history_get); its failure
// ends the call with its code. No event: an empty list, no lock taken.
Result<std::vector<RecentEventMeta>> history_get_recent_event_meta(AppState& state, std::vector<RecentEventRef> events);

// local_history_file_summary of each requested file, in request order, repeats
// skipped, at most 200 files. The first entry that breaks validate_drive_file_args
// fails the call with "invalid_input" before any lock. No file: an empty list, no
// lock taken. A failed load ends the call with its code.
Result<std::vector<history::LocalHistoryFileSummaryRecord>> history_get_local_history_summaries(
    AppState& state, std::vector<LocalHistorySummaryRef> files);

}  // namespace kelvo::history_commands

namespace kelvo::kit {

template <>
struct RecordSpec<history_commands::RecentEventMeta> {
  using R = history_commands::RecentEventMeta;
  static constexpr std::string_view name = "RecentEventMeta";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("driveId", &R::drive_id),
      field("fileName", &R::file_name),
      field("pinned", &R::pinned),
      field("note", &R::note),
      field("tags", &R::tags),
      field("hasSnapshot", &R::has_snapshot),
      field("restorableIndicator", &R::restorable_indicator),
      field("storagePoolId", &R::storage_pool_id).when_present(),
  };
};

}  // namespace kelvo::kit
