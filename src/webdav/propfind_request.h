// The folder-listing request: PROPFIND with Depth "1" for the resource type, size and
// modification time of a folder's children, and the rules for its answer. Shared by
// the blocking listing (propfind.h) and the streaming one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "webdav/webdav_request.h"

namespace kelvo::webdav {

// The request body, 159 bytes: four lines joined by "\n", none after the last.
extern const std::string_view kPropfindListingBody;
inline constexpr std::string_view kPropfindContentType = "text/xml; charset=utf-8";

// Time-outs of a listing: connecting, and the whole exchange with its body.
inline constexpr std::chrono::seconds kPropfindConnectTimeout{5};
inline constexpr std::chrono::seconds kPropfindTimeout{60};

// The largest listing answer read: 64 MiB (a body of exactly this size is read).
inline constexpr uint64_t kPropfindBodyCap = 67108864;

// The URL of the folder at the drive-relative `path` (empty or "/" is the drive's
// root), always with a path ending in "/". The path is trimmed of white space and of
// "/" at both ends; empty and blank pieces are skipped, the others trimmed and
// encoded as in webdav_url.h. Errors of webdav_base_url, or "invalid_path" for a
// piece "." or "..".
IoResult<std::string> webdav_folder_url(std::string_view server_url, std::string_view mount_point,
                                        std::string_view path);

// The listing request for `folder_url`: PROPFIND, Basic authentication, Depth "1",
// Content-Type, kPropfindListingBody, the listing's time-outs and body cap; with
// `within`, every time-out is cut to at most that long (a caller's own deadline). The
// request refers to kPropfindListingBody, a constant; it owns its other texts.
Request propfind_listing_request(std::string_view folder_url, std::string_view username,
                                 std::string_view password,
                                 std::optional<std::chrono::milliseconds> within = std::nullopt);

// The error of an answer outside 200..299: "propfind_http_" and the status in
// decimal ("propfind_http_404"), kind other.
IoError propfind_status_error(int status);

// The error of an exchange that brought no answer: "connection_failed" for any
// transport failure, time-outs included (a listing never reports "timeout"), and
// "insecure_url" when credentials would have gone over plain http.
IoError propfind_transport_error(SendFailure failure);

// The body of a 2xx answer read under kPropfindBodyCap: "propfind_response_too_large"
// when its declared or read length is beyond the cap, "connection_failed" when it
// could not be read to its end or is not valid UTF-8; else the text.
IoResult<std::string> webdav_read_body_capped(Response&& response);

}  // namespace kelvo::webdav
