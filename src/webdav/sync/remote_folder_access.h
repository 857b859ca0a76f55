// What every step of a remote tree sync shares: the address and sign-in of the
// drive's folders, the credential step in front of a sync, the trimmed form of a
// folder path and the time given to entries the server lists without one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "drives/drive_records.h"
#include "os/credentials/credential_backend.h"

namespace kelvo::webdav {

// How to reach a drive's folders: its server, mount point ("/" when it has none), the
// user name (empty when it has none) and password, and an optional deadline after
// which no request is sent (and each request's time-outs are cut to what is left).
struct RemoteFolderAccess {
  std::string server_url;
  std::string mount_point = "/";
  std::string username;
  std::string password;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// True for a drive of type "webdav" (ASCII case ignored).
bool is_webdav_drive(const Drive& drive);

// The drive's password from the credential store ("drive:<id>"): "keychain_error"
// (permission denied) when the store fails, "missing_password" (permission denied)
// when none or a blank one is stored. Sends nothing.
IoResult<std::string> webdav_sync_password(CredentialBackend& credentials, const Drive& drive);

// The access of `drive` with `password`: the drive's server URL ("" when none), mount
// point or "/", and user name or "".
RemoteFolderAccess remote_folder_access(const Drive& drive, std::string password);

// `path` trimmed of white space, then of every "/" at both ends.
std::string_view trim_folder_path(std::string_view path);

// The current time in seconds since the Unix epoch (with its fraction); 0 before it.
double sync_default_time();

// What is left before `access`'s deadline (none: no deadline), at least 1 ms when some
// is left; "timeout" (kind timed_out) once it has passed.
IoResult<std::optional<std::chrono::milliseconds>> remaining_time(const RemoteFolderAccess& access);

// An error of the sync with `code` as its message.
IoError sync_error(IoErrorKind kind, std::string code);

}  // namespace kelvo::webdav
