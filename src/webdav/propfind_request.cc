/*
 * Builds what a folder listing sends and turns the ways it can fail into error codes. A caller
 * gets the URL from webdav_folder_url, passes it to propfind_listing_request, and after sending
 * maps a missing answer, a bad status or the body through the remaining functions. Nothing is kept
 * between these steps.
 */
#include "webdav/propfind_request.h"

#include <algorithm>

#include "base/utf8.h"
#include "webdav/webdav_errors.h"
#include "webdav/webdav_limits.h"
#include "webdav/webdav_url.h"

namespace kelvo::webdav {

const std::string_view kPropfindListingBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
    "<D:propfind xmlns:D=\"DAV:\">\n"
    "  <D:prop><D:resourcetype/><D:getcontentlength/><D:getlastmodified/></D:prop>\n"
    "</D:propfind>";

IoResult<std::string> webdav_folder_url(std::string_view server_url, std::string_view mount_point,
                                        std::string_view path) {
  auto base = webdav_base_url(server_url, mount_point);
  if (!base.ok()) return std::move(base).take_failure();
  // The base gets its slash before the path is appended and the result gets one again, so an empty
  // path and a nested one both end in "/".
  std::string folder = url_with_trailing_slash(*base);
  auto url = webdav_append_path(folder, path, BlankSegments::skip);
  if (!url.ok()) return std::move(url).take_failure();
  return url_with_trailing_slash(*url);
}

Request propfind_listing_request(std::string_view folder_url, std::string_view username,
                                 std::string_view password, std::optional<std::chrono::milliseconds> within) {
  Request request;
  request.method = "PROPFIND";
  request.url = std::string(folder_url);
  request.username = std::string(username);
  request.password = std::string(password);
  request.depth = "1";
  request.headers.push_back({"Content-Type", std::string(kPropfindContentType)});
  request.body = RequestBody::of_bytes(kPropfindListingBody);
  auto whole = webdav_effective_timeout(kPropfindTimeout);
  // With a limit of 10 s and the constants unchanged, `whole` becomes 10 s and connecting stays at
  // 5 s; with 2 s all four are 2 s. A zero or negative limit counts as 1 ms, so a spent deadline
  // never enters the request as zero.
  if (within) whole = std::min(whole, std::max(*within, std::chrono::milliseconds(1)));
  request.timeouts.head = whole;
  request.timeouts.body_idle = whole;
  request.timeouts.connect = std::min(whole, webdav_effective_timeout(kPropfindConnectTimeout));
  request.timeouts.total = whole;
  request.body_cap = kPropfindBodyCap;
  return request;
}

IoError propfind_status_error(int status) {
  return webdav_error("propfind_http_" + std::to_string(status));
}

IoError propfind_transport_error(SendFailure failure) {
  return webdav_error(failure == SendFailure::insecure_url ? "insecure_url" : "connection_failed");
}

IoResult<std::string> webdav_read_body_capped(Response&& response) {
  switch (response.body_outcome) {
    case BodyOutcome::complete:
      break;
    case BodyOutcome::too_large:
      return failure(webdav_error("propfind_response_too_large"));
    default:
      return failure(webdav_error("connection_failed"));
  }
  // A body reported complete is still measured: 67108864 bytes pass, one more fails.
  if (response.body.size() > kPropfindBodyCap) return failure(webdav_error("propfind_response_too_large"));
  if (!is_valid_utf8(response.body)) return failure(webdav_error("connection_failed"));
  return std::move(response.body);
}

}  // namespace kelvo::webdav
