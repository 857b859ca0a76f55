/*
 * Turns a drive record into the connection values for its requests, refusing a drive without a
 * server address or user name.
 */
#include "webdav/delta/webdav_target.h"

#include "base/utf8.h"

namespace kelvo::webdav {

IoResult<WebDavTarget> webdav_target_for_drive(const Drive& drive, std::string password) {
  if (!drive.server_url || trim_unicode_whitespace(*drive.server_url).empty())
    return failure(IoError::with_message(IoErrorKind::invalid_input, "missing_server_url"));
  if (!drive.username || drive.username->empty())
    return failure(IoError::with_message(IoErrorKind::invalid_input, "missing_username"));
  WebDavTarget t;
  t.server_url = *drive.server_url;
  // An absent and an empty mount point both become "/", so users of the target need not handle
  // either case.
  t.mount_point = drive.mount_point && !drive.mount_point->empty() ? *drive.mount_point : "/";
  t.username = *drive.username;
  t.password = std::move(password);
  return t;
}

}  // namespace kelvo::webdav
