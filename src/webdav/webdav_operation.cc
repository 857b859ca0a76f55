/*
 * Gives the namespace and transfer operations one way to fail: a broken exchange and an unwelcome
 * status both come back as an IoError, so callers handle a Response only when its status passed
 * their rule.
 */
#include "webdav/webdav_operation.h"

#include "base/text.h"
#include "base/utf8.h"
#include "webdav/webdav_limits.h"

namespace kelvo::webdav {

Request make_operation_request(std::string method, std::string url, std::string_view username,
                               std::string_view password, std::chrono::milliseconds nominal) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.username = std::string(username);
  r.password = std::string(password);
  r.timeouts.head = webdav_effective_timeout(nominal);
  // An operation that wants the response body must replace this callback; setting body_cap or
  // body_sink alone still leaves the body unread.
  r.on_head = [](const ResponseHead&) { return BodyAction::skip; };
  return r;
}

IoResult<Response> send_with_rule(const Request& request, StatusRule rule) {
  auto sent = webdav_send_request(request);
  if (!sent.ok()) return failure(webdav_transport_error(sent.error()));
  auto status = webdav_map_status(rule, sent->head.status);
  if (!status.ok()) return std::move(status).take_failure();
  return std::move(sent).value();
}

bool has_identity_encoding(const ResponseHead& head) {
  auto encoding = head.header("Content-Encoding");
  // An absent or blank header means the bytes arrive unencoded; " Identity " also passes, while
  // "gzip" gives false.
  if (!encoding) return true;
  const std::string value = ascii_lower(trim_unicode_whitespace(*encoding));
  return value.empty() || value == "identity";
}

std::optional<std::string> response_etag(const ResponseHead& head) {
  auto etag = head.printable_header("ETag");
  if (!etag) return std::nullopt;
  return std::string(trim_unicode_whitespace(*etag));
}

}  // namespace kelvo::webdav
