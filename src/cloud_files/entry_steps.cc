/*
 * Gives the entry types their common steps: naming the file, finding the container to report,
 * recording a version in the local history and reading a staged copy. A recording runs in two
 * halves, the checkpoint and then its activity entry; queue_record_drive_version joins them, and a
 * caller that must act in between can use each alone. Both halves take the file's name from
 * targetPath by the same function, so the history and the activity agree on it. The staged-copy
 * helpers let a caller learn the size before deciding to hold the bytes in memory.
 */
#include "cloud_files/entry_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "activity/activity_log.h"
#include "base/atomic_file.h"
#include "base/text.h"
#include "base/json.h"
#include "base/utf8.h"
#include "capture/record_local_version.h"
#include "history/documents/internal_paths.h"
#include "history/index/history_index_file.h"
#include "history/location/storage_pools_config.h"
#include "webdav/items/item_record.h"
#include "webdav/sync/item_resolution.h"

namespace kelvo::cloud_files {

IoError queue_error(IoErrorKind kind, std::string text) { return IoError::with_message(kind, std::move(text)); }

std::string queue_drive_label(const Drive& drive) {
  std::string label(trim_unicode_whitespace(drive.name));
  return label.empty() ? std::string("드라이브") : label;
}

// The folders stay in the name: "docs\a.txt" becomes "docs/a.txt". Without a targetPath the name
// is empty, which queue_file_not_recordable then refuses.
std::string queue_entry_file_name(const QueueEntry& entry) {
  if (!entry.target_path) return {};
  std::string name = *entry.target_path;
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return std::string(trim_unicode_whitespace(name));
}

bool queue_file_not_recordable(std::string_view file_name) {
  return file_name.empty() || history::is_internal_history_path(file_name);
}

// Without env.state each call makes a fresh state, so the caller must hold the returned pointer
// for as long as it uses the state.
std::shared_ptr<AppState> queue_record_state(const QueueEnv& env) {
  if (env.state) return env.state;
  auto state = make_app_state(env.root);
  state->services->credentials = env.credentials;
  return state;
}

// Tries the container's id first and the path second. For a targetPath "docs/a.txt" the second try
// resolves "docs", and its id is the answer in place of the one not found.
QueueOutcome queue_resolve_item(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry) {
  const std::string container = entry.parent_item_id.value_or(std::string(webdav::kRootContainerId));
  if (!env.credentials) return failure(queue_error(IoErrorKind::permission_denied, "keychain_error"));
  IoStatus resolved = webdav::webdav_resolve_item_with_password(*env.credentials, env.root, *access.drive, container);
  if (resolved.ok()) return std::optional<std::string>(container);
  // Only not-found leads on to the path; another failure, such as a lost connection, is returned
  // as it is.
  if (resolved.error().kind != IoErrorKind::not_found) return std::move(resolved).take_failure();
  const std::string parent = queue_remote_parent_path(entry.target_path.value_or(""));
  auto by_path = webdav::webdav_sync_path_with_password(*env.credentials, env.root, *access.drive, parent);
  if (!by_path.ok()) return std::move(by_path).take_failure();
  return std::optional<std::string>(std::move(by_path).value());
}

IoResult<capture::RecordedCheckpoint> queue_record_drive_checkpoint(const QueueEnv& env, const QueueEntry& entry,
                                                                    std::string_view reason,
                                                                    const RecordContent& content,
                                                                    bool note_cloud_upload,
                                                                    capture::HashedReadFuture content_hash_beside) {
  const std::string file_name = queue_entry_file_name(entry);
  if (queue_file_not_recordable(file_name)) return failure(queue_error(IoErrorKind::invalid_input, "not_recorded"));
  (void)history::history_index_ensure(env.root);
  // Held in a local because the recording below takes the state by reference.
  const std::shared_ptr<AppState> state = queue_record_state(env);
  capture::RecordVersionRequest request;
  request.drive_id = entry.domain_id;
  request.file_name = file_name;
  request.reason = std::string(reason);
  // A path is passed on as a path, so a large file need not be held in memory here; bytes go into
  // the request as they are.
  if (const auto* path = std::get_if<std::filesystem::path>(&content)) {
    request.source_path = *path;
  } else {
    request.content = std::get<std::string>(content);
  }
  request.pools_config = history::load_history_storage_pools_config(env.root);
  request.note_cloud_upload = note_cloud_upload;
  request.content_hash_beside = std::move(content_hash_beside);
  return capture::record_local_version(*state, request);
}

void queue_log_drive_version(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry,
                             const DriveVersionRecord& record, const std::optional<std::string>& version_id) {
  nlohmann::json meta = {{"driveId", entry.domain_id},
                         {"driveName", access.drive->name},
                         {"fileName", queue_entry_file_name(entry)},
                         {"reason", record.reason}};
  // With the always rule a failed recording is logged too, and then there is no id to name.
  if (record.with_history_event_id && version_id) meta["historyEventId"] = *version_id;
  if (record.note) meta["note"] = *record.note;
  (void)activity_log_ensure(env.root);
  (void)activity_log_append(env.root, "history.auto_saved", std::move(meta));
}

IoResult<std::string> queue_record_drive_version(const QueueEnv& env, const DriveAccess& access,
                                                 const QueueEntry& entry, const DriveVersionRecord& record) {
  // The checkpoint makes this same check, but its error would come too late: under the always rule
  // the activity would still be written for a file that must not be recorded.
  if (queue_file_not_recordable(queue_entry_file_name(entry)))
    return failure(queue_error(IoErrorKind::invalid_input, "not_recorded"));
  auto recorded = queue_record_drive_checkpoint(env, entry, record.reason, record.content, true);
  // Under when_recorded a failure ends here without an activity entry. Under always the entry is
  // written first and the same error is returned afterwards, so the caller sees the failure either
  // way.
  if (!recorded.ok() && record.activity == ActivityRule::when_recorded) return std::move(recorded).take_failure();
  queue_log_drive_version(env, access, entry, record,
                          recorded.ok() ? std::optional<std::string>(recorded->item.id) : std::nullopt);
  if (!recorded.ok()) return std::move(recorded).take_failure();
  return recorded->item.id;
}

// lstat does not follow a final link, so a link is refused as not a regular file instead of giving
// its target's size.
IoResult<uint64_t> staged_copy_size(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failure(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return failure(not_a_regular_file_error());
  return static_cast<uint64_t>(st.st_size);
}

// The cap is the largest size still allowed: 5242879 bytes are read, 5242880 are refused.
IoResult<std::string> read_small_staged_copy(const std::string& path) {
  return read_file_capped_at(path, kLargeStagedCopyBytes - 1);
}

}  // namespace kelvo::cloud_files
