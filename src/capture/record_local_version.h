// Recording a new version of a tracked file: the one road every save, backup, merge,
// restore and AutoRecover capture ends on. Refuses what cannot be recorded, follows
// the branch the file was opened from, suppresses duplicates, fixes the final reason,
// risk detail and id, stores the content (snapshot or delta by policy), commits
// pending semantic work, and puts the recent item into the history index.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/location/storage_pools_config.h"
#include "history/records/recent_file_item.h"

namespace kelvo::capture {

// The name a checkpoint without a file name is recorded under.
inline constexpr std::string_view kManualBackupFileName = "수동 백업";

struct RecordVersionRequest {
  std::string drive_id;
  std::optional<std::string> file_name;        // absent: kManualBackupFileName
  std::string reason;                          // a save-reason code
  std::optional<std::filesystem::path> source_path;
  std::optional<std::string> content;          // the bytes; stored in place of source_path
  std::optional<std::string> risk_detail;      // used only for reasons other than the ordinary saves
  std::optional<history::HistoryStoragePoolsConfig> pools_config;  // absent: the saved setting
};

struct RecordedCheckpoint {
  history::RecentFileItem item;  // the recent item that stands for the checkpoint
  bool is_new = false;           // false: a duplicate answered with an item already indexed
};

// Records one checkpoint. Errors are IoErrors whose message is the code:
// "history_folder_unavailable", "live_guard_disabled", the history index lock's or
// the index's load and write failures, and the content store's failure (the version
// entry then stays without content, never counted safe). The caller holds no history
// lock (this takes the history index lock, then file stripes inside it).
IoResult<RecordedCheckpoint> record_local_version(const AppState& state, const RecordVersionRequest& request);

// The Live Guard worker's checkpoint entry: reason "live_guard", always refused with
// "live_guard_disabled".
IoResult<RecordedCheckpoint> history_checkpoint_live_guard(const AppState& state, std::string_view drive_id,
                                                           std::string_view file_name,
                                                           std::optional<std::filesystem::path> source_path,
                                                           std::optional<std::string> content);

}  // namespace kelvo::capture
