/*
 * Carries out queued creations and deletions on the WebDAV server and answers with the container
 * that queue_resolve_item finds for the entry. Both processing functions send their requests first
 * and resolve the item only once the server side is settled. A failed request, apart from the
 * MKCOLs for parent folders, ends the entry with a failure. Recording a created file's version is
 * best effort: its result is dropped, so it can't fail a creation the server already accepted.
 */
#include "cloud_files/change_entries.h"

#include <string>
#include <vector>

#include "base/utf8.h"
#include "cloud_files/entry_steps.h"
#include "cloud_files/write_back.h"
#include "webdav/webdav_namespace.h"
#include "webdav/webdav_transfers.h"

namespace kelvo::cloud_files {

namespace {

// The view points into the Drive, which must outlive it; the URL must be set, as nothing checks it
// here.
std::string_view server_of(const DriveAccess& a) { return *a.drive->server_url; }
std::string_view user_of(const DriveAccess& a) { return *a.drive->username; }

}  // namespace

void queue_create_remote_folder(const DriveAccess& access, std::string_view remote_path) {
  std::string_view path = trim_unicode_whitespace(remote_path);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Empty parts are dropped, so "/a//b/c.txt" gives a, b and c.txt. An empty path gives no parts
  // and no request.
  while (start <= path.size()) {
    const size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string prefix;
  // Parents come first because MKCOL needs the folder above to exist: for a/b/c.txt it makes a,
  // then a/b. The last part is left to the caller. Writing i + 1 keeps an empty list from wrapping
  // below zero.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!prefix.empty()) prefix += '/';
    prefix += parts[i];
    (void)webdav::webdav_mkcol(server_of(access), access.mount_point, prefix, user_of(access), access.password);
  }
}

QueueOutcome queue_process_create(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry) {
  const std::string& target = *entry.target_path;
  if (entry.is_dir.value_or(false)) {
    queue_create_remote_folder(access, target);
    // Unlike those for the parents, this MKCOL's result decides the entry.
    IoStatus made =
        webdav::webdav_mkcol(server_of(access), access.mount_point, target, user_of(access), access.password);
    if (!made.ok()) return std::move(made).take_failure();
  } else if (!entry.contents_path) {
    const std::string file_name = queue_entry_file_name(entry);
    if (file_name.empty()) return failure(queue_error(IoErrorKind::invalid_input, "create_contents_path_required"));
    // Any failure of this GET is reported as the missing staged copy, whatever its cause.
    auto bytes = webdav::webdav_get_bytes_into(server_of(access), access.mount_point, target, user_of(access),
                                               access.password);
    if (!bytes.ok()) return failure(queue_error(IoErrorKind::invalid_input, "create_contents_path_required"));
    (void)queue_record_drive_version(env, access, entry, {"saved", "create", std::move(bytes).value()});
  } else {
    const std::string& staged = *entry.contents_path;
    // Measured before any request, so an unreadable staged copy fails without leaving new folders
    // on the server.
    auto size = staged_copy_size(staged);
    if (!size.ok()) return std::move(size).take_failure();
    queue_create_remote_folder(access, target);
    // A large copy is passed on by path, to the upload and the version record alike, and is not
    // loaded here. A smaller one is read once, so both get the same bytes.
    if (*size >= kLargeStagedCopyBytes) {
      IoStatus put = webdav::webdav_put_file_new(server_of(access), access.mount_point, target, user_of(access),
                                                 access.password, staged);
      if (!put.ok()) return std::move(put).take_failure();
      (void)queue_record_drive_version(env, access, entry, {"saved", "create", std::filesystem::path(staged)});
    } else {
      auto bytes = read_small_staged_copy(staged);
      if (!bytes.ok()) return std::move(bytes).take_failure();
      IoStatus put = webdav::webdav_put_conditional(server_of(access), access.mount_point, target, user_of(access),
                                                    access.password, *bytes, std::nullopt, true);
      if (!put.ok()) return std::move(put).take_failure();
      (void)queue_record_drive_version(env, access, entry, {"saved", "create", std::move(bytes).value()});
    }
  }
  // The staged copy goes last: if resolving fails, the bytes are still on disk.
  QueueOutcome container = queue_resolve_item(env, access, entry);
  if (!container.ok()) return container;
  queue_remove_staged_copy(env, entry);
  return container;
}

QueueOutcome queue_process_delete(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry) {
  std::optional<std::string_view> if_match;
  if (entry.expected_etag) if_match = *entry.expected_etag;
  IoStatus deleted = webdav::webdav_delete_conditional(server_of(access), access.mount_point, *entry.target_path,
                                                       user_of(access), access.password, if_match);
  // Only a conditional DELETE gets a second try. With "A" expected and "B" on the server from this
  // queue's own save, the lookup yields "B" and the DELETE is repeated with it.
  if (!deleted.ok() && if_match && queue_error_is_conflict(deleted.error())) {
    // Another ETag than the one expected: deleted still when the server holds exactly
    // what this queue last sent for the item (a save just before the deletion).
    auto own = queue_etag_over_own_upload(env, access, entry, *entry.target_path);
    // Gone meanwhile is deleted already, as a 404 to the DELETE.
    if (!own.ok() && queue_error_is_not_found(own.error())) return queue_resolve_item(env, access, entry);
    if (!own.ok()) return std::move(own).take_failure();
    // Still conditional, so a change made after the lookup is not deleted unseen.
    deleted = webdav::webdav_delete_conditional(server_of(access), access.mount_point, *entry.target_path,
                                                user_of(access), access.password, std::string_view(*own));
  }
  if (!deleted.ok()) return std::move(deleted).take_failure();
  return queue_resolve_item(env, access, entry);
}

}  // namespace kelvo::cloud_files
