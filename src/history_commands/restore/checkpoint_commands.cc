/*
 * Records a user's checkpoint and refuses Live Guard's. For the user's, one command frame spans
 * the whole path: the drive is looked up, the file's content is fetched over WebDAV or opened
 * locally, the capture records it, and an activity entry is added before the frame finishes. Where
 * no content can be attached the request still goes to the capture without it, whereas a failed
 * route, read or open returns before anything is recorded.
 */
#include "history_commands/restore/checkpoint_commands.h"

#include "activity/activity_log.h"
#include "base/json.h"
#include "capture/record_local_version.h"
#include "core/argument_checks.h"
#include "core/command_frame.h"
#include "drives/drive_registry.h"
#include "history/documents/file_key.h"
#include "history/index/history_index_file.h"
#include "history/location/history_location_commands.h"
#include "history_commands/history_command_support.h"
#include "history_commands/restore/working_file_sources.h"

namespace kelvo::history_commands {

// The length is measured on the key and not on the text passed in, and the key is what callers get
// back.
Result<std::string> CheckpointFileNameRule::check(std::string_view text) {
  auto key = history::FileKey::from_arg(text);
  if (!key.ok() || key->str().size() > kMaxIdBytes) return failure("invalid_input");
  return key->str();
}

Result<history::RecentFileItem> history_create_user_checkpoint(AppState& state, DriveId drive_id,
                                                               std::optional<CheckpointFileName> file_name) {
  auto frame = CommandFrame::enter(state, {history::history_index_ensure, ensure_drives_file, activity_log_ensure});
  if (!frame.ok()) return std::move(frame).take_failure();
  auto drives = load_drives(state.root);
  if (!drives.ok()) return failure(io_error_code(drives.error()));

  // Null for an unregistered drive, which does not end the command: the content step is skipped
  // and the activity entry gets a null drive name. The pointer is used down to that entry, so
  // `drives` has to stay alive until then.
  const Drive* drive = find_drive_by_id(*drives, drive_id.str());
  capture::RecordVersionRequest request;
  request.drive_id = drive_id.str();
  if (file_name) request.file_name = file_name->str();
  request.reason = std::string(kManualBackupReason);
  request.finishes_semantic_merge = true;
  // A local file is read from the descriptor opened beneath the drive folder, which
  // stays open until the capture has read it.
  LocalWorkingFile local;
  if (drive && file_name) {
    auto route = working_file_route(state, *drive, file_name->str());
    if (!route.ok()) return std::move(route).take_failure();
    // A route with neither WebDAV nor a local path falls through both branches and leaves the
    // request without content.
    if (route->webdav) {
      auto bytes = read_webdav_working_file(*route, file_name->str());
      if (!bytes.ok()) return failure(io_error_code(bytes.error()));
      request.content = std::move(bytes).value();
    } else if (route->local_path) {
      // The key is turned into its on-disk name for opening, while the request keeps the key
      // itself.
      auto opened = open_local_working_file(state, *drive, history::file_key_disk_name(file_name->str()));
      if (!opened.ok()) return std::move(opened).take_failure();
      local = std::move(opened).value();
      // Called on the outer `local`, after the move, because `opened` ends with this block and the
      // capture reads the file later.
      local.give_to(request);
    }
  }
  // Content to store: the pool setting is read; an entry without content needs none.
  if (request.content || local.place) request.pools_config = history::get_history_storage_pools_config(state);
  auto recorded = capture::record_local_version(state, request);
  if (!recorded.ok()) return failure(io_error_code(recorded.error()));

  nlohmann::json meta = {{"driveId", drive_id.str()},
                         {"driveName", drive ? nlohmann::json(drive->name) : nlohmann::json(nullptr)},
                         {"fileName", file_name ? nlohmann::json(file_name->str()) : nlohmann::json(nullptr)},
                         {"reason", std::string(kManualBackupReason)},
                         {"historyEventId", recorded->item.id}};
  // Reached only after a successful recording, so a failed checkpoint leaves no such entry.
  frame->add_activity("history.checkpoint", std::move(meta));
  frame->finish();
  return std::move(recorded->item);
}

// The arguments are checked first, so a malformed call gets "invalid_input" and not
// "live_guard_disabled".
Result<history::RecentFileItem> history_create_live_guard_checkpoint(std::string drive_id, std::string file_name) {
  if (auto checked = validate_drive_file_key(drive_id, file_name); !checked.ok()) {
    return std::move(checked).take_failure();
  }
  return failure("live_guard_disabled");
}

}  // namespace kelvo::history_commands
