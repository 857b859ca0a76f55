#include "cloud_files/write_back.h"

#include <fcntl.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "base/unique_fd.h"
#include "base/unicode_forms.h"
#include "capture/delta_capture.h"
#include "capture/record_local_version.h"
#include "cloud_files/uploaded_content.h"
#include "cloud_files/entry_steps.h"
#include "cloud_files/download_entry.h"
#include "cloud_files/queue_trace.h"
#include "core/data_paths.h"
#include "history/chunks/content_source.h"
#include "history/documents/file_key.h"
#include "history/hooks/cloud_version_uploads.h"
#include "history/versions/version_delete.h"
#include "os/folders/private_temp_file.h"
#include "settings/app_preferences.h"
#include "settings/sections/delta_policy.h"
#include "webdav/delta/delta_drive_commit.h"
#include "webdav/items/item_store.h"
#include "webdav/sync/item_resolution.h"
#include "webdav/webdav_get_file.h"
#include "webdav/webdav_namespace.h"
#include "webdav/webdav_transfers.h"

namespace kelvo::cloud_files {

namespace {

std::string_view server_of(const DriveAccess& a) { return *a.drive->server_url; }
std::string_view user_of(const DriveAccess& a) { return *a.drive->username; }

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Without an expected ETag: success at once. Otherwise the remote file's ETag must be
// exactly the expected one ("conflict" when absent or another).
IoStatus remote_head(const DriveAccess& access, std::string_view path, const std::optional<std::string>& expected) {
  if (!expected) return {};
  auto head = webdav::webdav_head(server_of(access), access.mount_point, path, user_of(access), access.password);
  if (!head.ok()) return std::move(head).take_failure();
  if (!head->etag || *head->etag != *expected) return failure(queue_error(IoErrorKind::already_exists, "conflict"));
  return {};
}

// The staged copy as the uploads and recordings take it. A small copy is read once,
// and those same bytes are sent and recorded; a large one is streamed from its file.
struct StagedCopy {
  std::string path;
  bool large = false;
  std::optional<std::string> bytes;  // a small copy's content, once read

  IoStatus load() {
    if (large || bytes) return {};
    auto read = read_small_staged_copy(path);
    if (!read.ok()) return std::move(read).take_failure();
    bytes = std::move(read).value();
    return {};
  }

  IoResult<RecordContent> content() {
    if (large) return RecordContent(std::filesystem::path(path));
    if (IoStatus loaded = load(); !loaded.ok()) return std::move(loaded).take_failure();
    return RecordContent(*bytes);
  }
};

// Streams a large copy from one open file (never through a final link); on success
// `sent_sha256` is the SHA-256 of the bytes that went out, and `read` that hash with
// the file's stamp when the stamp did not change while the upload read it.
IoStatus put_large_copy(const DriveAccess& access, const std::string& target, const std::string& path,
                        std::optional<std::string_view> if_match, std::string& sent_sha256,
                        std::optional<capture::HashedRead>& read) {
  sent_sha256.clear();
  read.reset();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return failure(IoError::from_errno(errno));
  auto file = history::FileContentSource::of_open_file(fd.get());
  if (!file.ok()) return std::move(file).take_failure();
  auto before = file->stamp();
  if (!before.ok()) return std::move(before).take_failure();
  IoStatus put = webdav::webdav_put_open_file_hashed(server_of(access), access.mount_point, target, user_of(access),
                                                     access.password, fd.get(), before->size, if_match, sent_sha256);
  if (!put.ok()) return put;
  auto after = file->stamp();
  if (!sent_sha256.empty() && after.ok() && *after == *before) read = capture::HashedRead{sent_sha256, *before};
  return {};
}

// Uploads the copy; on success `sent_sha256` is the SHA-256 of exactly the bytes that
// went out (empty when that cannot be told).
IoStatus put_staged(const DriveAccess& access, const std::string& target, StagedCopy& copy,
                    std::optional<std::string_view> if_match, std::string& sent_sha256) {
  sent_sha256.clear();
  if (copy.large) {
    std::optional<capture::HashedRead> read;
    return put_large_copy(access, target, copy.path, if_match, sent_sha256, read);
  }
  if (IoStatus loaded = copy.load(); !loaded.ok()) return loaded;
  IoStatus put = webdav::webdav_put_conditional(server_of(access), access.mount_point, target, user_of(access),
                                                access.password, *copy.bytes, if_match, false);
  if (put.ok()) sent_sha256 = sha256_hex(*copy.bytes);
  return put;
}

// The store learns the server's ETag of the item, and its size when `size` tells it.
void set_store_etag(const QueueEnv& env, const QueueEntry& entry, const std::string& etag,
                    std::optional<uint64_t> size = std::nullopt) {
  (void)webdav::items_store_modify(env.root, entry.domain_id, [&](webdav::ItemMap& map) -> IoResult<bool> {
    auto it = map.find(entry.item_id);
    if (it == map.end()) return false;
    const std::optional<int64_t> new_size =
        size ? std::optional<int64_t>(static_cast<int64_t>(*size)) : it->second.size;
    if (it->second.etag == etag && it->second.size == new_size) return false;
    it->second.etag = etag;
    it->second.size = new_size;
    return true;
  });
}

bool etag_is_weak(std::string_view etag) { return etag.starts_with("W/") || etag.starts_with("w/"); }

// The server's current copy of `target`, fetched with its ETag into a private file.
struct ServerCopy {
  desktop::PrivateTempFile file;
  std::string etag;
  bool own_upload = false;  // its bytes are exactly what this queue last sent for the item
  // Its bytes are exactly those the entry's expected ETag, a weak one, was downloaded
  // with: the server holds what the user's change was made over.
  bool as_downloaded = false;
};

// The last component of a "/"-separated path.
std::string_view last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The SHA-256 of the item's cache file as downloaded under `etag`: the file at the
// entry's old or new name whose record names exactly that ETag and its size, its bytes
// trusted, the record the same after the hash. None otherwise.
std::optional<std::string> downloaded_sha256(const QueueEnv& env, const QueueEntry& entry, std::string_view etag) {
  std::vector<std::string_view> names;
  if (entry.previous_path) names.push_back(last_component(*entry.previous_path));
  if (entry.target_path) names.push_back(last_component(*entry.target_path));
  for (const std::string_view name : names) {
    auto cache = queue_cache_path(env.cloud_files_root, entry.domain_id, entry.item_id, name);
    if (!cache.ok()) continue;
    const auto record = queue_cache_record_read(*cache, name);
    if (!record || record->etag != etag || !cloud_cache_bytes_trusted(*record)) continue;
    auto source = history::FileContentSource::open(*cache);
    if (!source.ok()) continue;
    auto stamp = source->stamp();
    if (!stamp.ok() || stamp->size != record->size) continue;
    auto hash = capture::content_hash_hex(*source);
    if (!hash.ok()) continue;
    // Fetched again meanwhile: the bytes hashed may be another download's.
    const auto after = queue_cache_record_read(*cache, name);
    if (!after || after->etag != record->etag || after->size != record->size || !cloud_cache_bytes_trusted(*after))
      continue;
    return std::move(hash).value();
  }
  return std::nullopt;
}

// Whether the server copy is also judged against the download the entry's weak
// expected ETag names: only a write-back uses that judgement.
enum class JudgeDownload : bool { no, yes };

// The server's copy at `path` (the entry's target when none). Any failure (no ETag
// included) means the user's copy must not be uploaded.
IoResult<ServerCopy> fetch_server_copy(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry,
                                       std::optional<std::string_view> path = std::nullopt,
                                       JudgeDownload judge_download = JudgeDownload::no) {
  auto temp = desktop::PrivateTempFile::create("kelvo-server-copy");
  if (!temp.ok()) return std::move(temp).take_failure();
  auto got = webdav::webdav_get_into_fd(server_of(access), access.mount_point, path ? *path : *entry.target_path,
                                        user_of(access), access.password, temp->fd(), kDownloadMaxBytes);
  if (!got.ok()) return std::move(got).take_failure();
  if (!got->etag) return failure(queue_error(IoErrorKind::already_exists, "conflict"));
  ServerCopy copy{std::move(temp).value(), *got->etag, false, false};
  // Proven by content, never by the ETag: a weak one may name other bytes as well.
  const auto sent = sent_content_read(env.cloud_files_root, entry.domain_id, entry.item_id);
  // A weak expected ETag never passes If-Match, whoever changed the file since: the
  // bytes it was downloaded with tell whether anyone did.
  const auto downloaded = judge_download == JudgeDownload::yes && entry.expected_etag &&
                                  etag_is_weak(*entry.expected_etag)
                              ? downloaded_sha256(env, entry, *entry.expected_etag)
                              : std::nullopt;
  if (sent || downloaded) {
    auto source = history::FileContentSource::open(copy.file.path());
    if (!source.ok()) return std::move(source).take_failure();
    auto hash = capture::content_hash_hex(*source);
    if (!hash.ok()) return std::move(hash).take_failure();
    copy.own_upload = sent && *hash == sent->sha256;
    copy.as_downloaded = downloaded && *hash == *downloaded;
  }
  return copy;
}

// The server's current copy kept as a version before the user's copy replaces it.
IoStatus keep_server_copy(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry,
                          const ServerCopy& copy) {
  DriveVersionRecord record{"conflict_saved", "server_copy", RecordContent(copy.file.path()),
                            ActivityRule::when_recorded, true};
  auto recorded = queue_record_drive_version(env, access, entry, record);
  if (!recorded.ok()) return std::move(recorded).take_failure();
  return {};
}

void record_failed_upload(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry,
                          StagedCopy& copy, const IoError& error) {
  if (entry.attempts != 0) return;
  std::string reason;
  std::string note;
  if (queue_error_is_conflict(error)) {
    reason = "conflict_saved";
    note = "put_conditional";
  } else if (queue_error_is_network(error)) {
    reason = "network_error_saved";
    note = "network_error";
  } else {
    return;
  }
  auto content = copy.content();
  RecordContent kept = content.ok() ? std::move(content).value() : RecordContent(std::string());
  (void)queue_record_drive_version(env, access, entry, {reason, note, std::move(kept), ActivityRule::always, false});
}

// Takes back a "saved" version that must not stand: removed when this capture made it
// (a duplicate answered with an earlier version leaves that version alone).
void withdraw_saved(const QueueEnv& env, const QueueEntry& entry, const IoResult<capture::RecordedCheckpoint>& recorded) {
  if (!recorded.ok() || !recorded->is_new) return;
  const std::shared_ptr<AppState> state = queue_record_state(env);
  IoStatus removed =
      history::history_delete_version_core(*state, entry.domain_id, queue_entry_file_name(entry), recorded->item.id);
  // Its entry in the cloud upload ledger (held until now) goes with it.
  if (removed.ok())
    history::cloud_history_version_not_saved(*state, entry.domain_id, queue_entry_file_name(entry), recorded->item.id);
  queue_trace(env.root, "[queue] modify_history_withdrawn domainId=" + entry.domain_id +
                            " historyId=" + recorded->item.id +
                            (removed.ok() ? std::string() : " err=" + io_error_code(removed.error())));
}

// The server's bytes of `target` fetched back into a private temporary file and
// checked against the SHA-256 of what was sent; "saved_content_unverified" when no
// hash of the sent bytes is known, "saved_content_changed" when they differ.
IoResult<desktop::PrivateTempFile> fetch_sent_bytes(const DriveAccess& access, const std::string& target,
                                                    const std::string& sent_sha256) {
  if (sent_sha256.empty()) return failure(queue_error(IoErrorKind::other, "saved_content_unverified"));
  auto temp = desktop::PrivateTempFile::create("kelvo-saved-copy");
  if (!temp.ok()) return std::move(temp).take_failure();
  auto got = webdav::webdav_get_into_fd(server_of(access), access.mount_point, target, user_of(access),
                                        access.password, temp->fd(), kDownloadMaxBytes);
  if (!got.ok()) return std::move(got).take_failure();
  auto source = history::FileContentSource::open(temp->path());
  if (!source.ok()) return std::move(source).take_failure();
  auto hash = capture::content_hash_hex(*source);
  if (!hash.ok()) return std::move(hash).take_failure();
  if (*hash != sent_sha256) return failure(queue_error(IoErrorKind::other, "saved_content_changed"));
  return std::move(temp).value();
}

// Makes the "saved" version of a successful upload stand. A version whose content
// hashes to exactly what was sent is announced (its activity entry, the cloud
// history's upload queue); any other is withdrawn and the server's bytes, fetched back
// and checked against the sent hash, are recorded in its place. Returns the id of the
// version that stands, or why none does.
IoResult<std::string> confirm_saved(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry,
                                    const std::string& target, IoResult<capture::RecordedCheckpoint> recorded,
                                    const std::string& sent_sha256) {
  const DriveVersionRecord record{"saved", std::nullopt, RecordContent(std::string()), ActivityRule::when_recorded,
                                  true};
  if (!recorded.ok()) return std::move(recorded).take_failure();
  if (sent_sha256.empty() || recorded->content_hash != sent_sha256) {
    withdraw_saved(env, entry, recorded);
    auto fetched = fetch_sent_bytes(access, target, sent_sha256);
    if (!fetched.ok()) return std::move(fetched).take_failure();
    recorded = queue_record_drive_checkpoint(env, entry, "saved", RecordContent(fetched->path()), false);
    if (!recorded.ok()) return std::move(recorded).take_failure();
    if (recorded->content_hash != sent_sha256) {
      withdraw_saved(env, entry, recorded);
      return failure(queue_error(IoErrorKind::other, "saved_content_changed"));
    }
  }
  queue_log_drive_version(env, access, entry, record, recorded->item.id);
  if (recorded->is_new) {
    const std::shared_ptr<AppState> state = queue_record_state(env);
    history::cloud_history_version_appended(*state, entry.domain_id, queue_entry_file_name(entry), recorded->item.id);
  }
  return recorded->item.id;
}

// The plain upload of a large copy with its "saved" version recorded at the same time
// from the same file, so the content is not read a second time after the upload. The
// version is not announced (no activity entry, not queued for the cloud history)
// until the upload has succeeded; then confirm_saved keeps it only when the bytes
// sent hash to its content. On a failed upload it is withdrawn before anything else
// happens, so the rules after a failure apply as if it had never been recorded.
struct UploadAlongside {
  IoStatus put;
  std::optional<IoResult<capture::RecordedCheckpoint>> recorded;  // none: the file is not recorded
  std::string sent_sha256;
};

UploadAlongside put_recording_alongside(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry,
                                        const std::string& target, StagedCopy& copy,
                                        std::optional<std::string_view> if_match) {
  UploadAlongside out;
  if (queue_file_not_recordable(queue_entry_file_name(entry))) {
    out.put = put_staged(access, target, copy, if_match, out.sent_sha256);
    return out;
  }
  // The upload's hash of the bytes it sends is the recording's content hash when both
  // read the same unchanged file: the copy is read and hashed once for the two.
  std::promise<std::optional<capture::HashedRead>> upload_hash;
  capture::HashedReadFuture beside = upload_hash.get_future().share();
  std::optional<IoResult<capture::RecordedCheckpoint>> recorded;
  std::thread capture([&] {
    recorded.emplace(queue_record_drive_checkpoint(env, entry, "saved",
                                                   RecordContent(std::filesystem::path(copy.path)), false, beside));
  });
  std::optional<capture::HashedRead> read;
  out.put = put_large_copy(access, target, copy.path, if_match, out.sent_sha256, read);
  upload_hash.set_value(std::move(read));
  capture.join();
  out.recorded = std::move(recorded);
  if (!out.put.ok()) withdraw_saved(env, entry, *out.recorded);
  return out;
}

QueueOutcome finish(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry) {
  QueueOutcome container = queue_resolve_item(env, access, entry);
  if (!container.ok()) return container;
  if (entry.is_dir.value_or(false)) {
    if (env.credentials) {
      (void)webdav::webdav_resolve_item_with_password(*env.credentials, env.root, *access.drive, entry.item_id);
    }
    queue_remove_staged_copy(env, entry);
    return std::optional<std::string>(entry.item_id);
  }
  queue_remove_staged_copy(env, entry);
  return container;
}

}  // namespace

IoResult<std::string> queue_etag_over_own_upload(const QueueEnv& env, const DriveAccess& access,
                                                 const QueueEntry& entry, std::string_view path) {
  auto server = fetch_server_copy(env, access, entry, path);
  if (!server.ok()) return std::move(server).take_failure();
  queue_trace(env.root, "[queue] " + entry.type + "_precondition_failed domainId=" + entry.domain_id +
                            " itemId=" + entry.item_id + " serverCopy=" +
                            (server->own_upload ? "own_upload" : "other") + " etag=" + server->etag);
  if (!server->own_upload) return failure(queue_error(IoErrorKind::already_exists, "conflict"));
  set_store_etag(env, entry, server->etag);
  if (etag_is_weak(server->etag)) return failure(queue_error(IoErrorKind::other, "server_etag_weak"));
  return std::move(server->etag);
}

bool queue_rename_changes_case_only(std::string_view previous_path, std::string_view target_path) {
  if (previous_path == target_path) return false;
  return to_unicode_lower(history::normalize_file_key(previous_path)) == to_unicode_lower(history::normalize_file_key(target_path));
}

QueueOutcome queue_process_modify(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry) {
  const std::string& target = *entry.target_path;
  const std::string file_name = queue_entry_file_name(entry);
  const bool renamed = entry.previous_path && *entry.previous_path != target;

  // The ETag the change is based on: the entry's, or the one of the queue's own last
  // upload standing in its place (a save sent just before this rename).
  std::optional<std::string> expected = entry.expected_etag;
  if (renamed) {
    IoStatus checked = remote_head(access, *entry.previous_path, expected);
    if (!checked.ok() && queue_error_is_conflict(checked.error())) {
      auto own = queue_etag_over_own_upload(env, access, entry, *entry.previous_path);
      if (!own.ok()) return std::move(own).take_failure();
      expected = std::move(own).value();
      checked = {};
    }
    if (!checked.ok()) return std::move(checked).take_failure();
    IoStatus moved = webdav::webdav_move_conditional(server_of(access), access.mount_point, *entry.previous_path,
                                                     target, user_of(access), access.password, view_of(expected));
    if (!moved.ok()) return std::move(moved).take_failure();
  }
  if (entry.is_dir.value_or(false)) return finish(env, access, entry);

  if (!entry.contents_path) {
    if (entry.previous_path && queue_rename_changes_case_only(*entry.previous_path, target)) {
      queue_trace(env.root, "[queue] modify_skip_normalization_only domainId=" + entry.domain_id +
                                " itemId=" + entry.item_id + " targetPath=" + target);
      return finish(env, access, entry);
    }
    if (renamed) return finish(env, access, entry);
    if (!queue_file_not_recordable(file_name)) {
      auto bytes = webdav::webdav_get_bytes_into(server_of(access), access.mount_point, target, user_of(access),
                                                 access.password);
      if (bytes.ok()) {
        (void)queue_record_drive_version(env, access, entry,
                                         {"auto_saved", "contents_nil_fallback", std::move(bytes).value()});
      }
    }
    queue_trace(env.root, "[queue] modify_no_contents domainId=" + entry.domain_id + " itemId=" + entry.item_id +
                              " targetPath=" + target + " → 업로드 불가, 히스토리만 기록");
    return finish(env, access, entry);
  }

  auto size = staged_copy_size(*entry.contents_path);
  if (!size.ok()) return std::move(size).take_failure();
  StagedCopy copy{*entry.contents_path, *size >= kLargeStagedCopyBytes, std::nullopt};

  // The precondition: the expected ETag, checked on the moved file after a rename.
  std::optional<std::string> if_match = expected;
  if (renamed && expected) {
    auto content = copy.content();
    if (!content.ok()) return std::move(content).take_failure();
    IoStatus checked = remote_head(access, target, expected);
    if (!checked.ok()) {
      if (queue_error_is_conflict(checked.error()) && entry.attempts == 0 && !queue_file_not_recordable(file_name)) {
        (void)queue_record_drive_version(
            env, access, entry, {"conflict_saved", "etag_mismatch", std::move(content).value(), ActivityRule::always, false});
      }
      return std::move(checked).take_failure();
    }
    if_match.reset();
  }

  bool uploaded = false;
  const AppPreferences prefs = app_preferences_load(env.root);
  const std::shared_ptr<AppState> state = queue_record_state(env);
  webdav::DeltaDriveCommitRequest delta;
  delta.drive = access.drive;
  delta.local_path = copy.path;
  delta.remote_path = target;
  delta.password = access.password;
  delta.policy = effective_delta_policy(prefs.delta, access.drive->delta_override);
  delta.expected_etag = if_match;
  auto committed = webdav::delta_drive_commit(*state, delta);
  if (committed.ok() && *committed) {
    queue_trace(env.root, "[queue] modify_delta_ok domainId=" + entry.domain_id + " fileName=" + log_path_label(target));
    uploaded = true;
  } else if (!committed.ok()) {
    queue_trace(env.root, "[queue] modify_delta_err domainId=" + entry.domain_id +
                              " fileName=" + log_path_label(target) + " code=" + io_error_code(committed.error()));
  }

  // The "saved" version: recorded alongside a large copy's first upload; otherwise
  // after the upload, from the same bytes.
  std::optional<IoResult<capture::RecordedCheckpoint>> recorded;
  std::string sent_sha256;
  if (!uploaded) {
    IoStatus put;
    if (copy.large) {
      UploadAlongside along = put_recording_alongside(env, access, entry, target, copy, view_of(if_match));
      put = std::move(along.put);
      sent_sha256 = std::move(along.sent_sha256);
      if (put.ok()) recorded = std::move(along.recorded);
    } else {
      put = put_staged(access, target, copy, view_of(if_match), sent_sha256);
    }
    if (!put.ok() && queue_error_is_conflict(put.error())) {
      // The server's copy first, then the user's over exactly that copy. A copy that
      // is this queue's own last upload (a save made before the provider learned the
      // ETag its previous save was answered with) is no conflict: nothing of another
      // writer is there to keep.
      // Nor is a copy that is exactly what a weak expected ETag was downloaded with.
      auto server = fetch_server_copy(env, access, entry, std::nullopt, JudgeDownload::yes);
      const bool nothing_to_keep = server.ok() && (server->own_upload || server->as_downloaded);
      if (!server.ok() || (!nothing_to_keep && !keep_server_copy(env, access, entry, *server).ok())) {
        record_failed_upload(env, access, entry, copy, put.error());
        return failure(queue_error(IoErrorKind::already_exists, "conflict"));
      }
      const char* judged = server->own_upload ? "own_upload" : server->as_downloaded ? "as_downloaded" : "kept";
      queue_trace(env.root, "[queue] modify_precondition_failed domainId=" + entry.domain_id +
                                " itemId=" + entry.item_id + " serverCopy=" + judged + " etag=" + server->etag);
      set_store_etag(env, entry, server->etag);
      if (etag_is_weak(server->etag)) {
        // A weak ETag never passes If-Match: the upload waits for the retry, when the
        // server names its copy strongly. A copy with nothing to keep left nothing to
        // record.
        if (nothing_to_keep) return failure(queue_error(IoErrorKind::other, "server_etag_weak"));
        record_failed_upload(env, access, entry, copy, put.error());
        return failure(queue_error(IoErrorKind::already_exists, "conflict"));
      }
      put = put_staged(access, target, copy, std::string_view(server->etag), sent_sha256);
    }
    if (!put.ok()) {
      record_failed_upload(env, access, entry, copy, put.error());
      return std::move(put).take_failure();
    }
  } else {
    // The delta commit read the file itself: what it sent is what the file holds.
    auto source = history::FileContentSource::open(copy.path);
    if (source.ok()) {
      auto hash = capture::content_hash_hex(*source);
      if (hash.ok()) sent_sha256 = std::move(hash).value();
    }
  }

  bool saved_stands = false;  // a "saved" version holds exactly the bytes sent
  if (!queue_file_not_recordable(file_name)) {
    if (!recorded) {
      auto content = copy.content();
      if (!content.ok()) return std::move(content).take_failure();
      recorded = queue_record_drive_checkpoint(env, entry, "saved", std::move(content).value(), false);
    }
    auto saved = confirm_saved(env, access, entry, target, std::move(*recorded), sent_sha256);
    if (saved.ok()) {
      saved_stands = true;
      queue_trace(env.root, "[queue] modify_history_ok domainId=" + entry.domain_id + " fileName=" + file_name +
                                " historyId=" + *saved);
    } else {
      const std::string tail = " err=" + saved.error().message;
      queue_trace(env.root, "[queue] modify_history_fail domainId=" + entry.domain_id + " fileName=" + file_name + tail);
      std::fprintf(stderr, "[queue] modify_history_fail domainId=%s fileName=%s%s\n", entry.domain_id.c_str(),
                   log_path_label(file_name).c_str(), tail.c_str());
    }
  }
  // The store learns the ETag of what now stands on the server, so the next write-back
  // of this file expects it.
  auto head = webdav::webdav_head(server_of(access), access.mount_point, target, user_of(access), access.password);
  // What was sent, whatever ETag answered it: a later precondition failure tells this
  // queue's own upload from another writer's change by it.
  if (!sent_sha256.empty()) {
    const std::string told = head.ok() && head->etag ? *head->etag : std::string();
    (void)sent_content_write(env.cloud_files_root, entry.domain_id, entry.item_id,
                             UploadedContent{told, sent_sha256, head.ok() && head->size ? *head->size : 0});
  }
  if (head.ok() && head->etag) {
    set_store_etag(env, entry, *head->etag, head->size);
    // Binds that ETag to the bytes sent, so a download may take them from the local
    // history (uploaded_content.h).
    if (saved_stands && head->size) {
      (void)uploaded_content_write(env.cloud_files_root, entry.domain_id, entry.item_id,
                                   UploadedContent{*head->etag, sent_sha256, *head->size});
    }
  }
  return finish(env, access, entry);
}

}  // namespace kelvo::cloud_files
