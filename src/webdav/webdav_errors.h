// The error codes of the WebDAV client and the status rules of its operations.
//
// Every failure is an IoError whose message is one of the codes below and whose kind is
// the one listed, so io_error_code passes the code through unchanged and callers can
// test both ("conflict" of kind already_exists, "range_not_satisfiable", ...).
#pragma once

#include <string_view>

#include "base/io_error.h"

namespace kelvo::webdav {

// The kind that goes with each code of the client:
//   invalid_server_url, invalid_mount_point, invalid_path, invalid_etag, insecure_url
//                                                        -> invalid_input
//   auth_failed -> permission_denied;  path_not_found -> not_found
//   conflict -> already_exists;  range_not_satisfiable, unsupported_content_encoding,
//   download_range_mismatch                               -> invalid_data
//   restore_server_denied -> unsupported;  timeout -> timed_out
//   file_too_large, connection_failed and any other code -> other
IoErrorKind webdav_error_kind(std::string_view code);

// The IoError of `code` with the kind above.
IoError webdav_error(std::string_view code);

// The status rules of the operations (success statuses; the rest as noted):
//   probe               200 204 207; 401/403 auth_failed, 404 path_not_found
//   move                200 201 204; 401/403, 404
//   mkcol               200 201 204 405; 401/403, 404
//   remove              200 202 204 207 404; 401/403
//   put                 200 201 204; 401/403, 404, 405 restore_server_denied
//   conditional         200 201 204; 401/403, 404, 409/412 conflict
//                       (conditional PUT, PUT from a file, conditional MOVE)
//   conditional_remove  200 202 204 207 404; 401/403, 409/412 conflict
//   get                 200; 401/403, 404
//   ranged              200 206; 401/403, 404, 416 range_not_satisfiable
//                       (ranged GET, download into a file)
//   head                200 204; 401/403, 404
// Every status not listed gives "connection_failed".
enum class StatusRule {
  probe,
  move,
  mkcol,
  remove,
  put,
  conditional,
  conditional_remove,
  get,
  ranged,
  head,
};

// Success or the error that `rule` gives for `status`.
IoStatus webdav_map_status(StatusRule rule, int status);

// The status rule of the unconditional PUTs: success for 200, 201 and 204; 401/403
// "auth_failed", 404 "path_not_found", 405 "restore_server_denied", else
// "connection_failed".
IoStatus webdav_status_error(int status);

// Success for an ETag that may go into an If-Match header: none of its bytes is
// 0x00..0x08, 0x0A..0x1F or 0x7F (TAB and bytes from 0x80 up are allowed); else
// "invalid_etag".
IoStatus webdav_check_etag(std::string_view etag);

}  // namespace kelvo::webdav
