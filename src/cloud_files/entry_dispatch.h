// Processing one queue entry: the dispatch by type, the checks every type makes
// before it touches the network, and the steps several types share.
//
// An entry is outside input (the provider wrote it; the pending list is a file):
// before anything else its paths and ids are judged (queue_entry_paths_ok), and a
// breach is "invalid_path", which the drain drops without sending or deleting
// anything. Then the drive access checks of its type, then the type's own work.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "core/app_state.h"
#include "cloud_files/queue_entry.h"
#include "drives/drive_records.h"
#include "os/credentials/credential_backend.h"

namespace kelvo::cloud_files {

// Success with an optional detail (the id of the folder or item whose listing the work
// changed), or an error with a kind and a text (a short code or a system message).
using QueueOutcome = Result<std::optional<std::string>, IoError>;

// What one entry's processing reaches: the data root and its Cloud Files data root,
// the credential store, and the application state the entries' versions are recorded
// through (none: one is made for `root` when a version is recorded, and no background
// listing is started).
class CacheSyncs;

struct QueueEnv {
  std::filesystem::path root;
  std::filesystem::path cloud_files_root;
  std::shared_ptr<CredentialBackend> credentials;
  std::shared_ptr<AppState> state;
  // Where a fetched cache file's sync is owed (cache_syncs.h); none: it is synced at
  // once, on the download's thread.
  std::shared_ptr<CacheSyncs> cache_syncs = nullptr;
};

// The connection an entry's work uses, found by the drive access checks.
struct DriveAccess {
  const Drive* drive = nullptr;
  std::string mount_point;  // the drive's, or "/"
  std::string password;     // empty for a warmup, which reads it itself
};

// The work of one entry type once its checks have passed.
using EntryWork = std::function<QueueOutcome(const QueueEnv&, const DriveAccess&, const QueueEntry&)>;

// Processes `entry` with the drives loaded by the drain. Another type than the five
// succeeds without detail and touches nothing. Then queue_entry_paths_ok
// ("invalid_path"), the drive ("drive_not_found"), and for every type but warmup, in
// order: the drive's type "webdav" in any case ("create_webdav_only",
// "modify_webdav_only", "delete_webdav_only", "not_webdav" for a download),
// targetPath for create, modify and delete ("missing_target_path"), serverUrl
// ("invalid_server_url"), username ("auth_failed"), the password ("keychain_error",
// "missing_password"). Then `work` when given (tests), else the type's own work
// (download_entry.h, change_entries.h, write_back.h).
QueueOutcome queue_process_entry(const QueueEnv& env, const std::vector<Drive>& drives, const QueueEntry& entry,
                                 const EntryWork& work = {});

// Whether the entry's paths and ids may be used: domainId, itemId and a parentItemId
// follow is_cloud_files_path_component; targetPath and previousPath hold no empty,
// "." or ".." segment (split at "/" and "\") and no control character; a contentsPath
// of a create or modify is the path of a regular file (not a link) whose canonical
// path lies under the Cloud Files data root's Queue/CloudFiles. A contentsPath that
// does not exist is no breach here (the error of the missing file is the work's).
bool queue_entry_paths_ok(const QueueEnv& env, const QueueEntry& entry);

// Deletes the entry's contentsPath when it passes the check above (a staged copy of
// the provider), and then its folder and the item's folder when they are left empty;
// never fails, never deletes anything else.
void queue_remove_staged_copy(const QueueEnv& env, const QueueEntry& entry);

// The parent of a remote path: trailing "/" removed, then what lies before the last
// "/"; empty when there is none or it is the first character.
std::string queue_remote_parent_path(std::string_view path);

// The classifiers the entry types decide by.
bool queue_error_is_not_found(const IoError& error);
bool queue_error_is_conflict(const IoError& error);
bool queue_error_is_network(const IoError& error);

}  // namespace kelvo::cloud_files
