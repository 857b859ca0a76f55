// The steps several entry types share once their checks have passed: the drive's
// label, the container the work reports, a drive file's version recorded in the local
// history with its activity entry, and the bounded reads of a staged copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "capture/record_local_version.h"
#include "cloud_files/entry_dispatch.h"
#include "core/app_state.h"

namespace kelvo::cloud_files {

// A staged copy of this size or more is large: streamed to the server and recorded
// from its file, never read whole into memory.
inline constexpr uint64_t kLargeStagedCopyBytes = 5242880;  // 5 MiB

// The drive's name trimmed, or "드라이브" when nothing is left.
std::string queue_drive_label(const Drive& drive);

// The entry's file name: targetPath with "\" made "/", trimmed at both ends.
std::string queue_entry_file_name(const QueueEntry& entry);

// The state the entry's recordings go through: env.state, else one made for env.root
// with env.credentials (kept for the rest of the call by the returned pointer).
std::shared_ptr<AppState> queue_record_state(const QueueEnv& env);

// The container the work reports: parentItemId (else the root container) resolved
// through the item store and a listing of its folder; when that is not found, the
// parent folder of targetPath resolved by its path.
QueueOutcome queue_resolve_item(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry);

// When a drive version's activity entry is written.
enum class ActivityRule { when_recorded, always };

// The content of a recording: a file's path, or bytes in memory.
using RecordContent = std::variant<std::filesystem::path, std::string>;

struct DriveVersionRecord {
  std::string reason;
  std::optional<std::string> note;
  RecordContent content;
  ActivityRule activity = ActivityRule::when_recorded;
  bool with_history_event_id = true;
};

// Records the content as a version of the entry's file on its drive (nothing for an
// empty file name or one of the program's own storage paths), then the activity
// "history.auto_saved" by the rule. Returns the version's id, or the recording's
// error; callers decide whether the error matters.
IoResult<std::string> queue_record_drive_version(const QueueEnv& env, const DriveAccess& access,
                                                 const QueueEntry& entry, const DriveVersionRecord& record);

// The recording of queue_record_drive_version alone, without its activity entry: the
// checkpoint as the capture answers it ("not_recorded" for a file name that is not
// recorded). With `note_cloud_upload` false the new version is not noted for the
// cloud history's uploads: the caller notes it once the version stands, or withdraws it.
// `content_hash_beside`, for a file another read hashes meanwhile (its upload), gives
// the store its contentHash (capture/hash_read_beside.h).
IoResult<capture::RecordedCheckpoint> queue_record_drive_checkpoint(const QueueEnv& env, const QueueEntry& entry,
                                                                    std::string_view reason,
                                                                    const RecordContent& content,
                                                                    bool note_cloud_upload,
                                                                    capture::HashedReadFuture content_hash_beside = {});

// The activity entry "history.auto_saved" of a drive version (historyEventId the
// version's id when given and the record asks for it).
void queue_log_drive_version(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry,
                             const DriveVersionRecord& record, const std::optional<std::string>& version_id);

// The size of the regular file at `path` (not through a final link), or the error.
IoResult<uint64_t> staged_copy_size(const std::string& path);

// The whole staged copy, refused with "file_too_large" from kLargeStagedCopyBytes on.
IoResult<std::string> read_small_staged_copy(const std::string& path);

// Whether the text names the program's own storage or is empty: nothing is recorded.
bool queue_file_not_recordable(std::string_view file_name);

IoError queue_error(IoErrorKind kind, std::string text);

}  // namespace kelvo::cloud_files
