// The steps the folder restore and the WebDAV restore share (restore_commands.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/app_state.h"
#include "drives/drive_records.h"
#include "history/records/local_history_document.h"
#include "history_commands/restore/restore_commands.h"

namespace kelvo::history_commands::detail {

// A restore whose inputs are checked and whose target is settled.
struct RestoreRequest {
  std::string drive_id;
  std::string drive_name;  // empty for an unregistered drive
  std::string file_name;
  std::string version_id;
  std::string mode;        // "overwrite" or "new_file"
  std::chrono::steady_clock::time_point started;  // when the restore began
};

// The backup detail text of an overwrite.
inline constexpr std::string_view kOverwriteBackupDetail = "덮어쓰기 복구 전에 현재 파일을 자동 백업했어요.";

// The backup version a restore recorded before it replaced the file.
struct RestoreBackup {
  std::string id;
  uint64_t timestamp_ms = 0;
  uint64_t saved_at_ms = 0;  // when the backed-up file was saved (its version's savedAtMs); 0: not known
};

// The version of the request's file in `doc` that already holds the content whose
// SHA-256 is `sha256`: the head of the active branch or the newest version, when its
// recorded hash is that one and its stored content can be found. An overwrite takes it
// as its backup instead of recording the same content again (and so moves no line).
std::optional<RestoreBackup> version_holding_content(AppState& state, const RestoreRequest& request,
                                                     std::string_view sha256, const history::LocalHistory& doc);

// Records `source` (the current content of the file) as the backup before a restore:
// reason "risk_checkpoint" with kOverwriteBackupDetail for an overwrite, reason
// "manual_backup" for a new copy; then puts it into the index's recent list. Takes the
// I/O lock. The backup, or the code it failed with (a broken lock: "io_error").
Result<RestoreBackup> record_restore_backup(AppState& state, const RestoreRequest& request,
                                          const std::filesystem::path& source);

// Appends "history.restore" under the I/O lock and emits "history:timeline-changed"
// after it; failures are dropped. `unverified`: the content written could not be
// checked (version_content_unverified), which the entry says ("contentUnverified").
void finish_restore(AppState& state, const RestoreRequest& request, const std::string& restored_path,
                    const std::optional<RestoreBackup>& backup, bool unverified);

// The reply of a restore that wrote `restored_path`, with the backup it recorded and,
// when `unverified`, contentUnverified set.
RestoreLocalVersionResult restore_result(std::string restored_path, const std::optional<RestoreBackup>& backup,
                                         bool unverified);

// The WebDAV restore of `request` to `drive`.
Result<RestoreLocalVersionResult> restore_to_webdav(AppState& state, const RestoreRequest& request,
                                                    const Drive& drive);

// "delta" for a delta manifest's reference, "full" otherwise (for the diagnostic lines).
std::string_view snapshot_kind(std::string_view snapshot_rel);

// Whole milliseconds of the state's monotonic clock since `since`.
uint64_t elapsed_ms(const AppState& state, std::chrono::steady_clock::time_point since);

// The wall-clock time of the state's clock in Unix ms (0 before 1970).
uint64_t restore_now_ms(const AppState& state);

}  // namespace kelvo::history_commands::detail
