/*
 * Holds the small helpers that the sync steps build on. A sync gets the password, packs it with
 * the drive's address into a RemoteFolderAccess and may then set a deadline on it, which
 * remaining_time turns into the time left for a request.
 */
#include "webdav/sync/remote_folder_access.h"

#include "base/text.h"
#include "base/utf8.h"
#include "os/credentials/credential_store.h"

namespace kelvo::webdav {

bool is_webdav_drive(const Drive& drive) { return ascii_lower(drive.type) == "webdav"; }

IoResult<std::string> webdav_sync_password(CredentialBackend& credentials, const Drive& drive) {
  auto password = drive_password_get(credentials, drive.id);
  if (!password.ok()) return failure(sync_error(IoErrorKind::permission_denied, "keychain_error"));
  // The trim only tests for a blank password; the value returned below keeps any outer spaces.
  if (!password->has_value() || trim_unicode_whitespace(**password).empty()) {
    return failure(sync_error(IoErrorKind::permission_denied, "missing_password"));
  }
  return std::move(**password);
}

RemoteFolderAccess remote_folder_access(const Drive& drive, std::string password) {
  RemoteFolderAccess access;
  access.server_url = drive.server_url.value_or("");
  // Without a mount point of its own the drive keeps the "/" the struct starts with.
  if (drive.mount_point) access.mount_point = *drive.mount_point;
  access.username = drive.username.value_or("");
  access.password = std::move(password);
  return access;
}

std::string_view trim_folder_path(std::string_view path) {
  // White space goes first and only once: " /a/b/ " gives "a/b", but "/ a/" gives " a". The result
  // is a view into the caller's text.
  path = trim_unicode_whitespace(path);
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

double sync_default_time() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

IoResult<std::optional<std::chrono::milliseconds>> remaining_time(const RemoteFolderAccess& access) {
  if (!access.deadline) return std::optional<std::chrono::milliseconds>();
  // Rounding up keeps 0.2 ms as 1 ms, where cutting it to 0 would be reported as a timeout.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*access.deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return failure(sync_error(IoErrorKind::timed_out, "timeout"));
  return std::optional(left);
}

IoError sync_error(IoErrorKind kind, std::string code) { return IoError::with_message(kind, std::move(code)); }

}  // namespace kelvo::webdav
