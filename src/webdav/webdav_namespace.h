// Namespace operations on a WebDAV server: the existence probe, folder creation,
// moves and deletions, plain and conditional on an expected ETag.
//
// One exchange each, with the conventions of webdav_request.h; no response body is
// read, the status alone decides (rules in webdav_errors.h). URL errors,
// "insecure_url" and "invalid_etag" come before anything is sent. Time-outs: the probe
// 6 s, every other operation 60 s.
#pragma once

#include <optional>
#include <string_view>

#include "base/io_error.h"

namespace kelvo::webdav {

// The request body of the probe: a PROPFIND for the resource type, 126 bytes.
extern const std::string_view kProbePropfindBody;

// Checks that the drive's folder can be reached with its credentials: PROPFIND on the
// base URL (ending "/") with "Depth: 0", "Content-Type: text/xml; charset=utf-8" and
// kProbePropfindBody. 200, 204, 207 succeed (a 207 body is not read); 401/403
// "auth_failed"; 404 "path_not_found"; anything else "connection_failed". Note the
// argument order: server URL, user name, password, mount point.
IoStatus webdav_propfind_exists(std::string_view server_url, std::string_view username,
                                std::string_view password, std::string_view mount_point);

// MKCOL of the remote path (no trailing "/", no body). 200, 201, 204 succeed and so
// does 405 (the folder exists); 401/403, 404 as usual; 409 (missing parent) and
// anything else "connection_failed".
IoStatus webdav_mkcol(std::string_view server_url, std::string_view mount_point,
                      std::string_view remote_path, std::string_view username,
                      std::string_view password);

// MOVE of `source_path` to `destination_path` with "Destination: <absolute URL>" and
// "Overwrite: T", replacing what is there. 200, 201, 204 succeed; 401/403
// "auth_failed"; 404 "path_not_found"; else "connection_failed".
IoStatus webdav_move(std::string_view server_url, std::string_view mount_point,
                     std::string_view source_path, std::string_view destination_path,
                     std::string_view username, std::string_view password);

// webdav_move with "If-Match: <if_match>" when given; 409/412 give "conflict" (kind
// already_exists), also without an ETag.
IoStatus webdav_move_conditional(std::string_view server_url, std::string_view mount_point,
                                 std::string_view source_path, std::string_view destination_path,
                                 std::string_view username, std::string_view password,
                                 std::optional<std::string_view> if_match);

// DELETE of the remote path. 200, 202, 204, 207 succeed and so does 404 (gone
// already); 401/403 "auth_failed"; else "connection_failed".
IoStatus webdav_delete(std::string_view server_url, std::string_view mount_point,
                       std::string_view remote_path, std::string_view username,
                       std::string_view password);

// webdav_delete with "If-Match: <if_match>" when given; 409/412 give "conflict".
IoStatus webdav_delete_conditional(std::string_view server_url, std::string_view mount_point,
                                   std::string_view remote_path, std::string_view username,
                                   std::string_view password,
                                   std::optional<std::string_view> if_match);

}  // namespace kelvo::webdav
