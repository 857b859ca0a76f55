// The streamed listing of one remote folder: a Depth-1 PROPFIND whose answer is parsed
// while it arrives, so that the first children of a large folder reach the drive's
// item store before the rest of the body is in.
#pragma once

#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "webdav/items/listing_merge.h"
#include "webdav/multistatus.h"

namespace kelvo::webdav {

// Children listed before the early apply of a streamed listing.
inline constexpr size_t kStreamingEarlyApplyEntries = 200;

// The children of the folder at the drive-relative `folder_path`, in the order found.
// With `target`, the entries are applied to the drive's store once: the first 200 as
// soon as they are parsed (adds and updates only), or the whole list after the body
// when the folder has fewer. Errors: the folder URL's codes, "connection_failed",
// "invalid_method", "propfind_http_<status>", "propfind_response_too_large" (declared
// or received over 64 MiB), "stream_error" (the body breaks off). Blocks.
IoResult<std::vector<PropfindEntry>> webdav_propfind_listing(std::string_view server_url,
                                                             std::string_view mount_point,
                                                             std::string_view folder_path,
                                                             std::string_view username, std::string_view password,
                                                             ListingApplyTarget* target);

}  // namespace kelvo::webdav
