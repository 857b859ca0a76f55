/*
 * Sends one folder listing and gives it back either parsed into entries or as raw text. Both
 * public functions go through fetch_folder, which builds the folder URL, sends the request and
 * checks status and body before it returns an answer. They differ only in the last step, so a
 * failed exchange gives the same error from either.
 */
#include "webdav/propfind.h"

#include "webdav/propfind_request.h"
#include "webdav/webdav_url.h"

namespace kelvo::webdav {
namespace {

// Holds its own strings, so it outlives the URL they were cut from. The origin and path come from
// the URL that was asked for, not from the response, and the parser gets them together with the
// body.
struct FolderAnswer {
  std::string request_origin;
  std::string request_path;
  std::string body;
};

IoResult<FolderAnswer> fetch_folder(std::string_view server_url, std::string_view mount_point,
                                    std::string_view path, std::string_view username,
                                    std::string_view password,
                                    std::optional<std::chrono::milliseconds> within = std::nullopt) {
  auto url = webdav_folder_url(server_url, mount_point, path);
  if (!url.ok()) return std::move(url).take_failure();
  auto response = webdav_send_request(propfind_listing_request(*url, username, password, within));
  if (!response.ok()) return failure(propfind_transport_error(response.error()));
  const int status = response->head.status;
  // The status is tested before the body, so a 404 whose body is also too large still reports
  // propfind_http_404.
  if (status < 200 || status > 299) return failure(propfind_status_error(status));
  auto body = webdav_read_body_capped(std::move(*response));
  if (!body.ok()) return std::move(body).take_failure();
  return FolderAnswer{webdav_url_origin(*url), webdav_url_path(*url), std::move(*body)};
}

}  // namespace

IoResult<std::vector<PropfindEntry>> webdav_propfind(std::string_view server_url, std::string_view mount_point,
                                                     std::string_view path, std::string_view username,
                                                     std::string_view password,
                                                     std::optional<std::chrono::milliseconds> within) {
  auto answer = fetch_folder(server_url, mount_point, path, username, password, within);
  if (!answer.ok()) return std::move(answer).take_failure();
  return webdav_parse_multistatus(answer->body, answer->request_path, answer->request_origin);
}

IoResult<std::string> webdav_propfind_folder(std::string_view server_url, std::string_view mount_point,
                                             std::string_view path, std::string_view username,
                                             std::string_view password,
                                             std::optional<std::chrono::milliseconds> within) {
  auto answer = fetch_folder(server_url, mount_point, path, username, password, within);
  if (!answer.ok()) return std::move(answer).take_failure();
  return std::move(answer->body);
}

}  // namespace kelvo::webdav
