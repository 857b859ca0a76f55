/*
 * Carries out two deletions of local history: a single version, or a file's whole history together
 * with the cloud versions it names. Both check their arguments before entering a command frame, so
 * a refused argument touches nothing, and both log only after the local deletion succeeded. The
 * whole-file command works in three stages, a framed local deletion, unframed cloud requests and a
 * second frame for the log entry, with FileHistoryDeleted carrying the result between them.
 */
#include "history_commands/edits/delete_commands.h"

#include <iostream>
#include <utility>

#include "activity/activity_log.h"
#include "base/io_error.h"
#include "capture/version_delete_checked.h"
#include "core/argument_checks.h"
#include "core/command_frame.h"
#include "core/input_checks.h"
#include "history/hooks/cloud_version_edits.h"
#include "history/index/history_index_file.h"
#include "history_commands/edits/file_history_delete.h"
#include "history_commands/history_command_support.h"

namespace kelvo::history_commands {

Status history_delete_version(AppState& state, const std::string& drive_id, const std::string& file_name,
                              const std::string& version_id, std::optional<bool> force) {
  auto drive_file = validate_drive_file_key(drive_id, file_name);
  if (!drive_file.ok()) return std::move(drive_file).take_failure();
  auto id = validate_id_input(version_id);
  if (!id.ok()) return std::move(id).take_failure();
  const bool forced = force.value_or(false);
  // These names refer into drive_file, so it must stay alive and unmoved until the command
  // returns.
  const auto& [drive, file] = *drive_file;

  auto frame = CommandFrame::enter(state, {history::history_index_ensure});
  if (!frame.ok()) return std::move(frame).take_failure();
  if (auto deleted = capture::history_delete_version_checked(state, drive, file, *id, forced); !deleted.ok()) {
    return failure(io_error_code(deleted.error()));
  }
  frame->add_activity("history.version_delete",
                      {{"driveId", drive}, {"fileName", file}, {"versionId", *id}, {"force", forced}});
  return {};
}

Result<uint32_t> history_delete_file_history(AppState& state, const std::string& drive_id,
                                             const std::string& file_name, std::optional<bool> force) {
  auto drive_file = validate_drive_file_key(drive_id, file_name);
  if (!drive_file.ok()) return std::move(drive_file).take_failure();
  const bool forced = force.value_or(false);
  const auto& [drive, file] = *drive_file;

  // Declared outside the block because the cloud loop and the log entry need it after the frame is
  // gone.
  FileHistoryDeleted deleted;
  {
    auto frame = CommandFrame::enter(state, {history::history_index_ensure});
    if (!frame.ok()) return std::move(frame).take_failure();
    auto removed = delete_file_history_core(state, drive, file, forced);
    if (!removed.ok()) return failure(io_error_code(removed.error()));
    deleted = std::move(removed).value();
  }

  // The network requests run without the I/O lock.
  size_t cloud_deleted = 0;
  for (const auto& cloud_id : deleted.cloud_version_ids) {
    auto done = history::cloud_history_delete_version(state, cloud_id);
    // A version already gone counts as deleted. With three ids answering success,
    // "version_not_found" and another error, cloud_deleted is 2 while cloudVersionCount is 3.
    if (done.ok() || done.error() == "version_not_found") {
      ++cloud_deleted;
      continue;
    }
    if (done.error() == history::kCloudHistoryDisabled) break;
    std::cerr << "history_delete_file_history: cloud version delete failed: " << done.error() << "\n";
  }

  nlohmann::json meta = {{"driveId", drive},
                         {"fileName", file},
                         {"force", forced},
                         {"versionCount", deleted.version_count},
                         {"cloudVersionCount", deleted.cloud_version_ids.size()},
                         {"cloudDeletedCount", cloud_deleted}};
  {
    // The entry goes into the log under the lock, like every other body's.
    auto frame = CommandFrame::enter(state);
    // The local history is already gone here, so a frame that cannot be entered costs the log
    // entry but not the command's success.
    if (frame.ok()) frame->add_activity("history.file_history_delete", std::move(meta));
  }
  return static_cast<uint32_t>(deleted.version_count);
}

}  // namespace kelvo::history_commands
