/*
 * Turns HTTP statuses and error codes into the client's IoError values. webdav_map_status picks
 * the success statuses of an operation's rule and the statuses with a special meaning for it, then
 * reports the rest through webdav_error, which takes the kind from the code. The functions keep no
 * state, so they can be called in any order.
 */
#include "webdav/webdav_errors.h"

#include <algorithm>
#include <initializer_list>
#include <string>

namespace kelvo::webdav {
namespace {

bool one_of(int status, std::initializer_list<int> list) {
  return std::find(list.begin(), list.end(), status) != list.end();
}

}  // namespace

IoErrorKind webdav_error_kind(std::string_view code) {
  if (code == "invalid_server_url" || code == "invalid_mount_point" || code == "invalid_path" ||
      code == "invalid_etag" || code == "insecure_url") {
    return IoErrorKind::invalid_input;
  }
  if (code == "auth_failed") return IoErrorKind::permission_denied;
  if (code == "path_not_found") return IoErrorKind::not_found;
  if (code == "conflict") return IoErrorKind::already_exists;
  if (code == "range_not_satisfiable" || code == "unsupported_content_encoding" ||
      code == "download_range_mismatch") {
    return IoErrorKind::invalid_data;
  }
  if (code == "restore_server_denied") return IoErrorKind::unsupported;
  if (code == "timeout") return IoErrorKind::timed_out;
  // A code without a line above gets this kind, so a new code needs its own test unless "other"
  // suits it.
  return IoErrorKind::other;
}

IoError webdav_error(std::string_view code) {
  return IoError::with_message(webdav_error_kind(code), std::string(code));
}

IoStatus webdav_map_status(StatusRule rule, int status) {
  bool success = false;
  bool conflict = false;
  bool denied = false;
  bool range = false;
  bool not_found_ok = false;
  // Each case fills the flags that the shared tail below reads. There is no default: a new rule
  // without a case would leave success false, and even a 200 would end as "connection_failed".
  switch (rule) {
    case StatusRule::probe: success = one_of(status, {200, 204, 207}); break;
    case StatusRule::move: success = one_of(status, {200, 201, 204}); break;
    case StatusRule::mkcol: success = one_of(status, {200, 201, 204, 405}); break;
    case StatusRule::remove:
      success = one_of(status, {200, 202, 204, 207});
      not_found_ok = true;
      break;
    case StatusRule::put:
      success = one_of(status, {200, 201, 204});
      denied = true;
      break;
    case StatusRule::conditional:
      success = one_of(status, {200, 201, 204});
      conflict = true;
      break;
    case StatusRule::conditional_remove:
      success = one_of(status, {200, 202, 204, 207});
      not_found_ok = true;
      conflict = true;
      break;
    case StatusRule::get: success = status == 200; break;
    case StatusRule::ranged:
      success = one_of(status, {200, 206});
      range = true;
      break;
    case StatusRule::head: success = one_of(status, {200, 204}); break;
  }
  // Success is tested first because one status can mean different things: 405 passes for mkcol,
  // gives "restore_server_denied" for put and "connection_failed" for get.
  if (success) return {};
  if (status == 401 || status == 403) return failure(webdav_error("auth_failed"));
  // A 404 on a delete means the item is already gone, which is the state asked for, so both remove
  // rules accept it.
  if (status == 404) {
    if (not_found_ok) return {};
    return failure(webdav_error("path_not_found"));
  }
  if (status == 405 && denied) return failure(webdav_error("restore_server_denied"));
  if ((status == 409 || status == 412) && conflict) return failure(webdav_error("conflict"));
  if (status == 416 && range) return failure(webdav_error("range_not_satisfiable"));
  return failure(webdav_error("connection_failed"));
}

IoStatus webdav_status_error(int status) { return webdav_map_status(StatusRule::put, status); }

IoStatus webdav_check_etag(std::string_view etag) {
  for (unsigned char c : etag) {
    // CR and LF fall in the refused range, as they would end the header line early. The unsigned
    // type matters: as negative signed values, bytes from 0x80 up would match the first test and
    // be refused.
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) {
      return failure(webdav_error("invalid_etag"));
    }
  }
  return {};
}

}  // namespace kelvo::webdav
