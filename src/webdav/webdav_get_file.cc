/*
 * Streams the body of a GET into a caller's file descriptor under a byte limit. The head callback
 * decides whether the body is read at all, and the sink then writes it piece by piece. Both note
 * in local variables why they stopped, and these are examined once send_with_rule has returned.
 */
#include "webdav/webdav_get_file.h"

#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "webdav/webdav_errors.h"
#include "webdav/webdav_limits.h"
#include "webdav/webdav_operation.h"
#include "webdav/webdav_url.h"

namespace kelvo::webdav {
IoResult<WebdavFileGet> webdav_get_into_fd(std::string_view server_url, std::string_view mount_point,
                                           std::string_view remote_path, std::string_view username,
                                           std::string_view password, int fd, uint64_t max_bytes) {
  auto url = webdav_item_url(server_url, mount_point, remote_path);
  if (!url.ok()) return std::move(url).take_failure();
  Request r = make_operation_request("GET", std::move(*url), username, password, kGetTimeout);
  bool wrong_encoding = false;
  bool too_large = false;
  std::optional<IoError> local_error;
  std::optional<uint64_t> expected;
  uint64_t written = 0;
  r.on_head = [&](const ResponseHead& head) {
    if (!webdav_map_status(StatusRule::get, head.status).ok()) return BodyAction::skip;
    if (!has_identity_encoding(head)) {
      wrong_encoding = true;
      return BodyAction::skip;
    }
    expected = head.content_length();
    if (expected && *expected > max_bytes) {
      too_large = true;
      return BodyAction::skip;
    }
    return BodyAction::read;
  };
  r.body_sink = [&](std::string_view piece) {
    // Tested before the write, so the file does not grow past the limit: with max_bytes 10 and 8
    // written, a piece of 3 is refused whole.
    if (written + piece.size() > max_bytes) {
      too_large = true;
      return false;
    }
    if (!kelvo::write_all(fd, piece).ok()) {
      // An errno of 0 would give an error without a cause, so EIO takes its place.
      local_error = IoError::from_errno(errno == 0 ? EIO : errno);
      return false;
    }
    written += piece.size();
    return true;
  };
  auto sent = send_with_rule(r, StatusRule::get);
  if (!sent.ok()) return std::move(sent).take_failure();
  // These come before the body outcome so that the precise reason noted by a callback wins over a
  // general body error.
  if (wrong_encoding) return failure(webdav_error("unsupported_content_encoding"));
  if (too_large) return failure(webdav_error("file_too_large"));
  if (local_error) return failure(std::move(*local_error));
  const BodyOutcome outcome = sent->body_outcome;
  // Declared 100 with 60 written gives "download_truncated expected=100 got=60". Without a
  // declared length there is nothing to compare, and an early end falls through to the next check.
  if ((outcome == BodyOutcome::complete || outcome == BodyOutcome::ended_early) && expected && written < *expected) {
    return failure(IoError::with_message(
        IoErrorKind::invalid_data,
        "download_truncated expected=" + std::to_string(*expected) + " got=" + std::to_string(written)));
  }
  if (outcome != BodyOutcome::complete) return failure(webdav_body_error());
  return WebdavFileGet{written, response_etag(sent->head)};
}

}  // namespace kelvo::webdav
