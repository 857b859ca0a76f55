/*
 * Records checkpoints of recently used files, then deletes at most one old version. The core walks
 * the distinct files of the recent list, finds a route for each, reads its content from the WebDAV
 * server or a local descriptor and hands it to the recorder. The ids of new checkpoints are
 * collected on the way, and pruning runs last because it needs that set to spare them. Most
 * failures of a single file skip only that file, while a failing store or route ends the run. The
 * public command wraps the core in the command frame.
 */
#include "history_commands/maintenance/full_backup_commands.h"

#include <set>
#include <utility>

#include "activity/activity_log.h"
#include "base/json.h"
#include "capture/oldest_prunable_version.h"
#include "capture/record_local_version.h"
#include "core/command_frame.h"
#include "drives/drive_registry.h"
#include "history/documents/file_key.h"
#include "history/index/history_index_file.h"
#include "history/index/recent_files_listing.h"
#include "history/location/history_location_commands.h"
#include "history/versions/version_delete.h"
#include "history/versions/version_protection.h"
#include "history_commands/restore/working_file_sources.h"

namespace kelvo::history_commands {

namespace {

// Limits the recent items before duplicates are merged: 200 items of which 5 repeat an earlier
// pair give 195 files.
constexpr size_t kFullBackupMaxFiles = 200;

// The distinct (drive id, file name) pairs of the items, in order of first appearance.
std::vector<std::pair<std::string, std::string>> distinct_files(const std::vector<history::RecentFileItem>& items) {
  // The set only answers whether a pair was seen, and the vector keeps the order: items A, B, A
  // give A, B.
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& item : items) {
    auto pair = std::make_pair(item.drive_id, item.file_name);
    // insert copies the pair, so it can still be moved into the list afterwards.
    if (seen.insert(pair).second) files.push_back(std::move(pair));
  }
  return files;
}

// Deletes the oldest prunable version, the protection rule asked again under the
// deletion's stripe; its id when it was deleted. When that version is one of this
// run's own checkpoints (`recorded`), nothing older is prunable and nothing is deleted.
IoResult<std::optional<std::string>> prune_oldest_version(const AppState& state,
                                                          const std::set<std::string>& recorded) {
  // A failed search is the only error this function returns.
  auto found = capture::find_oldest_prunable_version(state);
  if (!found.ok()) return std::move(found).take_failure();
  // Success with an empty optional means that nothing was deleted.
  if (!found->has_value() || recorded.contains((*found)->version.id)) return std::optional<std::string>{};
  const capture::PrunableVersion& oldest = **found;
  history::VersionDeleteOptions options;
  // The search's answer may be out of date when the deletion runs, so the version as it stands
  // then is tested again.
  options.check = [](const history::LocalHistoryVersion& now) -> IoStatus {
    if (history::version_is_protected(now)) {
      return failure(IoError::with_message(IoErrorKind::invalid_input, "version_delete_protected_reason"));
    }
    return {};
  };
  auto deleted = history::history_delete_version_core(state, oldest.drive_id, oldest.file_name, oldest.version.id,
                                                      options);
  // A refused or failed deletion is reported as nothing pruned, not as an error, so the run still
  // answers with its backup count.
  if (!deleted.ok()) return std::optional<std::string>{};
  return std::optional<std::string>{oldest.version.id};
}

}  // namespace

Result<FullBackupPruneResult> history_full_backup_core(AppState& state) {
  // Runs before anything is recorded, so a store that cannot be prepared ends the command without
  // a checkpoint.
  for (auto ensure : {history::history_index_ensure, ensure_drives_file, activity_log_ensure}) {
    if (auto done = ensure(state.root); !done.ok()) return failure(io_error_code(done.error()));
  }
  auto recent = history::history_list_recent_files_core(state, std::nullopt, kFullBackupMaxFiles);
  if (!recent.ok()) return failure(io_error_code(recent.error()));
  auto drives = load_drives(state.root);
  if (!drives.ok()) return failure(io_error_code(drives.error()));

  FullBackupPruneResult result;
  // Read when the first file reaches the recorder and reused for the rest of the run; a run in
  // which no file can be read does not load it.
  std::optional<history::HistoryStoragePoolsConfig> pools;
  std::set<std::string> recorded_ids;
  for (const auto& [drive_id, file_name] : distinct_files(*recent)) {
    // Points into the loaded drive list, which therefore has to stay alive and unchanged through
    // the loop.
    const Drive* drive = find_drive_by_id(*drives, drive_id);
    if (!drive) continue;
    auto route = working_file_route(state, *drive, file_name);
    // Ends the whole run, unlike the read and recording failures below, which move on to the next
    // file.
    if (!route.ok()) return std::move(route).take_failure();
    capture::RecordVersionRequest request;
    request.drive_id = drive_id;
    request.file_name = file_name;
    request.reason = std::string(kManualBackupReason);
    // A file whose newest version already holds its content gets no copy of it.
    request.unless_branch_head_holds_content = true;
    // A local file is read from the descriptor opened beneath the drive folder; one
    // reached through a link (or a drive folder that is not the drive's) is passed over.
    LocalWorkingFile local;
    if (route->webdav) {
      auto bytes = read_webdav_working_file(*route, file_name);
      if (!bytes.ok()) continue;
      request.content = std::move(bytes).value();
    } else if (route->local_path) {
      // The local folder is searched by the file's disk name, while the WebDAV read takes the name
      // as the recent list gives it.
      auto opened = open_local_working_file(state, *drive, history::file_key_disk_name(file_name));
      if (!opened.ok()) continue;
      local = std::move(opened).value();
      // The opened file is kept in a variable outside this branch so that it lives until the
      // recorder has run.
      local.give_to(request);
    } else {
      continue;
    }
    if (!pools) pools = history::get_history_storage_pools_config(state);
    request.pools_config = pools;
    auto recorded = capture::record_local_version(state, request);
    // Content already held by the branch head succeeds without being new: it is not counted,
    // logged or added to the recorded ids.
    if (!recorded.ok() || !recorded->is_new) continue;
    ++result.backup_count;
    // Keeps this checkpoint from being pruned at the end of the same run.
    recorded_ids.insert(recorded->item.id);
    // The activity hook is optional; without it the checkpoint still counts.
    if (state.services->record_activity) {
      state.services->record_activity(state.root, "history.checkpoint",
                                      {{"driveId", drive_id},
                                       {"driveName", drive->name},
                                       {"fileName", file_name},
                                       {"reason", std::string(kManualBackupReason)},
                                       {"fullBackup", true}});
    }
  }

  // Runs even when no checkpoint was recorded, so a backup count of 0 can come with a deleted
  // version. A search error here fails the command although the new checkpoints stay.
  auto pruned = prune_oldest_version(state, recorded_ids);
  if (!pruned.ok()) return failure(io_error_code(pruned.error()));
  result.deleted_version_id = std::move(pruned).value();
  return result;
}

Result<FullBackupPruneResult> history_full_backup_and_prune_oldest(AppState& state) {
  auto frame = CommandFrame::enter(state);
  if (!frame.ok()) return std::move(frame).take_failure();
  auto result = history_full_backup_core(state);
  // Reached for a failed result too, so the frame is finished on both outcomes.
  frame->finish();
  return result;
}

}  // namespace kelvo::history_commands
