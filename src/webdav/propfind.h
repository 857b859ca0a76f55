// Listing the direct children of one remote folder: one blocking PROPFIND (Depth "1")
// with the drive's credentials, the answer read into memory under 64 MiB.
//
// Errors (IoErrors whose message is the code): those of webdav_folder_url;
// "connection_failed" when the request cannot be sent or answered (time-outs
// included) or its body cannot be read or is not UTF-8; "propfind_http_<status>" for
// an answer outside 200..299; "propfind_response_too_large" for a body beyond 64 MiB;
// "insecure_url" when credentials would travel over plain http to another host.
// Nothing is logged or cached; calls may run on any number of threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "webdav/multistatus.h"

namespace kelvo::webdav {

// The children of the folder at the drive-relative `path` (empty or "/": the mount
// point's folder), in the order of the answer; the folder itself is not among them.
// With `within`, the request's time-outs are cut to that long
// (propfind_listing_request).
IoResult<std::vector<PropfindEntry>> webdav_propfind(std::string_view server_url, std::string_view mount_point,
                                                     std::string_view path, std::string_view username,
                                                     std::string_view password,
                                                     std::optional<std::chrono::milliseconds> within = std::nullopt);

// The same request; the answer's body unparsed (for the lenient href scan).
IoResult<std::string> webdav_propfind_folder(std::string_view server_url, std::string_view mount_point,
                                             std::string_view path, std::string_view username,
                                             std::string_view password,
                                             std::optional<std::chrono::milliseconds> within = std::nullopt);

}  // namespace kelvo::webdav
