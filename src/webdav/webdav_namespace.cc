/*
 * Sends the WebDAV requests whose answer is only a status: the PROPFIND probe, MKCOL, MOVE and
 * DELETE. Each builds its URL, makes a request with the credentials and a time-out, and passes it
 * to send_status_only with the StatusRule that says which statuses are success. The plain and
 * conditional forms of MOVE and DELETE share one helper and differ in that rule and in the
 * optional If-Match. A rejected URL or ETag returns before anything is sent.
 */
#include "webdav/webdav_namespace.h"

#include <string>

#include "webdav/webdav_errors.h"
#include "webdav/webdav_limits.h"
#include "webdav/webdav_operation.h"
#include "webdav/webdav_url.h"

namespace kelvo::webdav {

// Names resourcetype alone, so the server need not list every property; the probe judges the
// status and does not read the answer's properties.
const std::string_view kProbePropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
    "<D:propfind xmlns:D=\"DAV:\">\n"
    "  <D:prop>\n"
    "    <D:resourcetype/>\n"
    "  </D:prop>\n"
    "</D:propfind>";

namespace {

IoStatus send_status_only(Request& r, StatusRule rule) {
  auto sent = send_with_rule(r, rule);
  if (!sent.ok()) return std::move(sent).take_failure();
  return {};
}

// Both paths are resolved against the same server and mount point, and both must give a URL before
// the request is made.
IoStatus move_item(std::string_view server_url, std::string_view mount_point,
                   std::string_view source_path, std::string_view destination_path,
                   std::string_view username, std::string_view password,
                   std::optional<std::string_view> if_match, StatusRule rule) {
  auto source = webdav_item_url(server_url, mount_point, source_path);
  if (!source.ok()) return std::move(source).take_failure();
  auto destination = webdav_item_url(server_url, mount_point, destination_path);
  if (!destination.ok()) return std::move(destination).take_failure();
  // The ETag is copied into a header as given, so it has to pass the control byte check first.
  if (if_match) {
    auto valid = webdav_check_etag(*if_match);
    if (!valid.ok()) return valid;
  }
  Request r = make_operation_request("MOVE", std::move(*source), username, password, kChangeTimeout);
  r.headers.push_back({"Destination", std::move(*destination)});
  // "T" lets the server replace an item already at the destination; with "F" it would refuse with
  // 412 instead.
  r.headers.push_back({"Overwrite", "T"});
  // By HTTP's rules If-Match is tested against the request URL, here the source, so it guards the
  // item being moved and not the one it replaces.
  if (if_match) r.headers.push_back({"If-Match", std::string(*if_match)});
  return send_status_only(r, rule);
}

// Both rules passed in here take a 404 as success, so a delete can be repeated after an unclear
// outcome. On a collection, DELETE removes everything below it too.
IoStatus delete_item(std::string_view server_url, std::string_view mount_point,
                     std::string_view remote_path, std::string_view username,
                     std::string_view password, std::optional<std::string_view> if_match,
                     StatusRule rule) {
  auto url = webdav_item_url(server_url, mount_point, remote_path);
  if (!url.ok()) return std::move(url).take_failure();
  if (if_match) {
    auto valid = webdav_check_etag(*if_match);
    if (!valid.ok()) return valid;
  }
  Request r = make_operation_request("DELETE", std::move(*url), username, password, kChangeTimeout);
  if (if_match) r.headers.push_back({"If-Match", std::string(*if_match)});
  return send_status_only(r, rule);
}

}  // namespace

IoStatus webdav_propfind_exists(std::string_view server_url, std::string_view username,
                                std::string_view password, std::string_view mount_point) {
  auto url = webdav_base_url(server_url, mount_point);
  if (!url.ok()) return std::move(url).take_failure();
  Request r = make_operation_request("PROPFIND", std::move(*url), username, password, kProbeTimeout);
  // Builds the one-character string "0": the request concerns the mount point's own URL and not
  // its children, however many there are.
  r.depth.emplace(1, '0');
  r.headers.push_back({"Content-Type", "text/xml; charset=utf-8"});
  r.body = RequestBody::of_bytes(kProbePropfindBody);
  return send_status_only(r, StatusRule::probe);
}

// Success does not prove that this call made the folder, since the rule also accepts 405, the
// standard's answer when something already exists at the URL. A missing parent, which the standard
// answers with 409, comes back as "connection_failed", so parents have to be made first.
IoStatus webdav_mkcol(std::string_view server_url, std::string_view mount_point,
                      std::string_view remote_path, std::string_view username,
                      std::string_view password) {
  auto url = webdav_item_url(server_url, mount_point, remote_path);
  if (!url.ok()) return std::move(url).take_failure();
  Request r = make_operation_request("MKCOL", std::move(*url), username, password, kChangeTimeout);
  return send_status_only(r, StatusRule::mkcol);
}

IoStatus webdav_move(std::string_view server_url, std::string_view mount_point,
                     std::string_view source_path, std::string_view destination_path,
                     std::string_view username, std::string_view password) {
  return move_item(server_url, mount_point, source_path, destination_path, username, password,
                   std::nullopt, StatusRule::move);
}

// Without if_match the request is the same as webdav_move's, but the rule still differs: a 409 or
// 412 gives "conflict" here and "connection_failed" there.
IoStatus webdav_move_conditional(std::string_view server_url, std::string_view mount_point,
                                 std::string_view source_path, std::string_view destination_path,
                                 std::string_view username, std::string_view password,
                                 std::optional<std::string_view> if_match) {
  return move_item(server_url, mount_point, source_path, destination_path, username, password,
                   if_match, StatusRule::conditional);
}

IoStatus webdav_delete(std::string_view server_url, std::string_view mount_point,
                       std::string_view remote_path, std::string_view username,
                       std::string_view password) {
  return delete_item(server_url, mount_point, remote_path, username, password, std::nullopt,
                     StatusRule::remove);
}

// If the item has changed since the ETag was taken, the server answers 412 and the result is
// "conflict"; if it is already gone, a 404 counts as success.
IoStatus webdav_delete_conditional(std::string_view server_url, std::string_view mount_point,
                                   std::string_view remote_path, std::string_view username,
                                   std::string_view password,
                                   std::optional<std::string_view> if_match) {
  return delete_item(server_url, mount_point, remote_path, username, password, if_match,
                     StatusRule::conditional_remove);
}

}  // namespace kelvo::webdav
