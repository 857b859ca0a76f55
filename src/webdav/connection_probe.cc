/*
 * Decides from a drive's stored type how to check that it can be reached, and reports the outcome
 * as an error code. Path-based drives need one stat call, WebDAV drives one network request, and
 * the remaining types are answered from their fields alone. The connection test enters through the
 * function that fetches the stored password first; a caller that already holds a password calls
 * the probe directly.
 */
#include "webdav/connection_probe.h"

#include <sys/stat.h>

#include "drives/drive_registry.h"
#include "base/io_error.h"
#include "base/text.h"
#include "os/credentials/credential_store.h"
#include "webdav/webdav_namespace.h"

namespace kelvo::webdav {

namespace {

Status probe_local_path(const Drive& drive) {
  if (!drive.local_mount_path) return failure("path_not_found");
  struct stat st{};
  // stat follows links, so a link whose target is gone counts as missing.
  if (::stat(drive.local_mount_path->c_str(), &st) != 0) return failure("path_not_found");
  return {};
}

Status probe_webdav(const Drive& drive, const std::optional<std::string>& password) {
  // The order decides which code is reported: a drive lacking address, user name and password
  // gives "invalid_server_url". The dereferences below rely on these three checks.
  if (!drive.server_url) return failure("invalid_server_url");
  if (!drive.username) return failure("auth_failed");
  if (!password || is_blank(*password)) return failure("missing_password");
  std::string_view mount_point = drive.mount_point ? std::string_view(*drive.mount_point) : "/";
  auto reached = webdav_propfind_exists(*drive.server_url, *drive.username, *password, mount_point);
  if (!reached.ok()) return failure(io_error_code(reached.error()));
  return {};
}

}  // namespace

Status probe_drive_connection(const Drive& drive, const std::optional<std::string>& password) {
  if (!parse_drive_type(drive.type)) return failure("invalid_drive_type");
  const std::string& type = drive.type;
  if (type == "local" || type == "smb") return probe_local_path(drive);
  if (type == "webdav") return probe_webdav(drive, password);
  if (type == "s3" || type == "sftp") {
    if (!drive.server_url || is_blank(*drive.server_url)) {
      return failure("invalid_server_url");
    }
    return failure("not_supported");
  }
  // A type that names a kind only after trimming or lower-casing; loaded drives never
  // carry one.
  return failure("invalid_drive_type");
}

Status test_connection_probe(CredentialBackend& credentials, const Drive& drive) {
  std::optional<std::string> password;
  // Exact comparison: a spelling such as "WebDAV" skips the store and ends as "invalid_drive_type"
  // in the probe.
  if (drive.type == "webdav") {
    auto stored = drive_password_get(credentials, drive.id);
    // A store that fails ends the test here, while a missing entry goes on as an absent password
    // and becomes "missing_password".
    if (!stored.ok()) return failure("keychain_error");
    password = std::move(*stored);
  }
  return probe_drive_connection(drive, password);
}

}  // namespace kelvo::webdav
