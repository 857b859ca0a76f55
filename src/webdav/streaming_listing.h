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
// soon as they are parsed (adds and updates only: removals wait for a full merge), or
// the whole list (full scope) after the body when the folder has fewer. A failed
// apply is not reported here; a failure after the early apply leaves what it wrote.
// A response element left incomplete at the end is parsed with the rest of the body
// and adds only names not yet listed. Errors: the folder URL's codes,
// "connection_failed" (no answer head, time-outs included), "insecure_url",
// "propfind_http_<status>", "propfind_response_too_large" (declared over 64 MiB, then
// nothing is read, or more than 64 MiB received), "stream_error" (the body breaks
// off or stalls). Blocks the calling thread, on which the apply runs too.
IoResult<std::vector<PropfindEntry>> webdav_propfind_listing(std::string_view server_url,
                                                             std::string_view mount_point,
                                                             std::string_view folder_path,
                                                             std::string_view username, std::string_view password,
                                                             ListingApplyTarget* target);

}  // namespace kelvo::webdav
