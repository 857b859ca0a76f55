/*
 * Takes one queue entry from its raw fields to the work of its type. Control passes through a
 * chain of early returns: type, paths and ids, drive, then for all but a warmup the connection
 * fields and the password, and the first breach ends the entry with its own error. What the checks
 * find is collected in a DriveAccess, which is handed to the work along with the entry. The path
 * check and the removal of staged copies share one test of what lies in the staged-copies folder,
 * so both accept the same existing files. The classifiers at the end sort a failed work's error by
 * its kind or its text.
 */
#include "cloud_files/entry_dispatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/text.h"
#include "base/utf8.h"
#include "cloud_files/change_entries.h"
#include "cloud_files/download_entry.h"
#include "cloud_files/queue_files.h"
#include "cloud_files/write_back.h"
#include "os/credentials/credential_store.h"
#include "os/folders/known_folders.h"

namespace kelvo::cloud_files {

namespace {

IoError entry_error(IoErrorKind kind, std::string text) { return IoError::with_message(kind, std::move(text)); }

// Walks the path one segment at a time, splitting at either slash. "docs/a.txt" passes; "/docs"
// fails on the empty segment before its first slash, "docs/" on the one after its last, and an
// empty path on its single empty segment.
bool relative_segments_ok(std::string_view path) {
  if (has_control_character(path)) return false;
  size_t start = 0;
  while (true) {
    const size_t end = path.find_first_of("/\\", start);
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Compares whole path components, not characters, so "/q2/a" does not lie under "/q". The folder
// itself does not count as under itself: the final test asks for at least one component more.
bool lies_under(const std::filesystem::path& file, const std::filesystem::path& folder) {
  auto f = folder.begin();
  auto p = file.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (p == file.end() || *p != *f) return false;
  }
  return p != file.end();
}

// True when `path` names a regular file (no link at its end) whose canonical form lies
// inside the canonical staged-copies folder; false for a missing file too.
bool is_staged_copy(const QueueEnv& env, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::error_code ec;
  // Both sides are made canonical before they are compared, so a linked folder in the middle of
  // the path cannot make an outside file look like an inside one. A failure to resolve either side
  // counts as not staged.
  const std::filesystem::path folder = std::filesystem::canonical(staged_copies_dir(env.cloud_files_root), ec);
  if (ec) return false;
  const std::filesystem::path file = std::filesystem::canonical(path, ec);
  if (ec) return false;
  return lies_under(file, folder);
}

bool writes_contents(const QueueEntry& e) { return e.type == "create" || e.type == "modify"; }

IoErrorKind webdav_only_kind() { return IoErrorKind::invalid_input; }

std::string webdav_only_code(std::string_view type) {
  if (type == "download") return "not_webdav";
  return std::string(type) + "_webdav_only";
}

}  // namespace

// Ids must each be one path component and relative paths must have clean segments. A contentsPath
// is judged for a create or modify alone, and a blank one passes, so the work must cope with it
// itself.
bool queue_entry_paths_ok(const QueueEnv& env, const QueueEntry& entry) {
  if (!is_cloud_files_path_component(entry.domain_id) || !is_cloud_files_path_component(entry.item_id)) return false;
  if (entry.parent_item_id && !is_cloud_files_path_component(*entry.parent_item_id)) return false;
  if (entry.target_path && !relative_segments_ok(*entry.target_path)) return false;
  if (entry.previous_path && !relative_segments_ok(*entry.previous_path)) return false;
  if (writes_contents(entry) && entry.contents_path && !is_blank(*entry.contents_path)) {
    const std::string& path = *entry.contents_path;
    // The path must be absolute, as a relative one would be read against the process's working
    // directory.
    if (has_control_character(path) || path.empty() || path.front() != '/') return false;
    struct stat st {};
    // A missing file has no canonical form, so its text is normalised instead: with a staged
    // folder "/r/s", "/r/s/../a" becomes "/r/a" and is refused. An lstat failure other than a
    // missing path is a breach.
    if (::lstat(path.c_str(), &st) != 0) {
      // Gone already: judged by its written form alone; its absence is the work's error.
      return (errno == ENOENT || errno == ENOTDIR) &&
             lies_under(std::filesystem::path(path).lexically_normal(),
                        staged_copies_dir(env.cloud_files_root).lexically_normal());
    }
    if (!is_staged_copy(env, path)) return false;
  }
  return true;
}

// Tests the path again instead of relying on queue_entry_paths_ok, which does not look at the
// contentsPath of every type.
void queue_remove_staged_copy(const QueueEnv& env, const QueueEntry& entry) {
  if (!entry.contents_path) return;
  if (!is_staged_copy(env, *entry.contents_path)) return;
  if (::unlink(entry.contents_path->c_str()) != 0) return;
  // The copy's own folder (each save has one) and the item's go once empty; rmdir
  // leaves a folder that holds anything, and nothing above the staged-copies folder's
  // own item folders is touched.
  std::filesystem::path folder = std::filesystem::path(*entry.contents_path).parent_path();
  const std::filesystem::path top = staged_copies_dir(env.cloud_files_root).lexically_normal();
  // Climbs at most three folders and stops at the first that rmdir refuses. The staged-copies
  // folder does not lie under itself, so the climb ends before it.
  for (int level = 0; level < 3 && lies_under(folder.lexically_normal(), top); ++level) {
    if (::rmdir(folder.c_str()) != 0) break;
    folder = folder.parent_path();
  }
}

QueueOutcome queue_process_entry(const QueueEnv& env, const std::vector<Drive>& drives, const QueueEntry& entry,
                                 const EntryWork& work) {
  // This comes before the path check, so an entry of an unknown type succeeds even when its paths
  // are bad.
  if (!is_known_entry_type(entry.type)) return std::optional<std::string>();
  if (!queue_entry_paths_ok(env, entry)) return failure(entry_error(IoErrorKind::invalid_input, "invalid_path"));
  const Drive* drive = nullptr;
  for (const Drive& d : drives) {
    if (d.id == entry.domain_id) {
      drive = &d;
      break;
    }
  }
  if (drive == nullptr) return failure(entry_error(IoErrorKind::not_found, "drive_not_found"));
  DriveAccess access;
  // Points into the caller's list, so `drives` must outlive the work and stay unchanged while it
  // runs.
  access.drive = drive;
  // A warmup skips this whole block: its drive may be of another type, and its work starts with an
  // empty password.
  if (entry.type != "warmup") {
    if (!ascii_equal_ignoring_case(drive->type, "webdav")) {
      return failure(entry_error(webdav_only_kind(), webdav_only_code(entry.type)));
    }
    if (entry.type != "download" && !entry.target_path) {
      return failure(entry_error(IoErrorKind::invalid_input, "missing_target_path"));
    }
    if (!drive->server_url) return failure(entry_error(IoErrorKind::invalid_input, "invalid_server_url"));
    if (!drive->username) return failure(entry_error(IoErrorKind::invalid_input, "auth_failed"));
    access.mount_point = drive->mount_point.value_or("/");
    if (!env.credentials) return failure(entry_error(IoErrorKind::permission_denied, "keychain_error"));
    auto password = drive_password_get(*env.credentials, drive->id);
    if (!password.ok()) return failure(entry_error(IoErrorKind::permission_denied, "keychain_error"));
    // A read can succeed and still find nothing. No password and an empty one both end here, while
    // a failed read has already returned "keychain_error".
    if (!*password || password->value().empty()) {
      return failure(entry_error(IoErrorKind::permission_denied, "missing_password"));
    }
    access.password = std::move(**password);
  } else {
    access.mount_point = drive->mount_point.value_or("/");
  }
  if (work) return work(env, access, entry);
  if (entry.type == "download") return queue_process_download(env, drives, access, entry);
  if (entry.type == "warmup") return queue_process_warmup(env, access, entry);
  if (entry.type == "create") return queue_process_create(env, access, entry);
  if (entry.type == "delete") return queue_process_delete(env, access, entry);
  return queue_process_modify(env, access, entry);
}

// "/docs/a.txt/" first loses its last slash and then gives "/docs"; "/a.txt" and "a.txt" both give
// an empty string.
std::string queue_remote_parent_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  return std::string(path.substr(0, slash));
}

// Some not-found errors arrive under another kind, so the four short codes count as well.
bool queue_error_is_not_found(const IoError& error) {
  if (error.kind == IoErrorKind::not_found) return true;
  const std::string& t = error.message;
  return t == "item_not_found" || t == "path_not_found" || t == "items_not_found" || t == "item_not_in_items";
}

bool queue_error_is_conflict(const IoError& error) {
  return error.kind == IoErrorKind::already_exists && error.message == "conflict";
}

bool queue_error_is_network(const IoError& error) {
  switch (error.kind) {
    case IoErrorKind::connection_refused:
    case IoErrorKind::connection_reset:
    case IoErrorKind::timed_out:
    case IoErrorKind::interrupted: return true;
    // The kind says nothing here, so the text decides, in any case: "TLS handshake failed" matches
    // "tls".
    case IoErrorKind::other: {
      const std::string lower = ascii_lower(error.message);
      for (std::string_view word : {"connection", "timeout", "network", "tls"}) {
        if (lower.find(word) != std::string::npos) return true;
      }
      return false;
    }
    default: return false;
  }
}

}  // namespace kelvo::cloud_files
