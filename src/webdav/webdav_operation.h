// The steps that every WebDAV operation of this module shares: building a request
// with the client's conventions and sending it under a status rule. Used by the
// operations' own files (transfers, namespace operations).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "webdav/webdav_errors.h"
#include "webdav/webdav_request.h"

namespace kelvo::webdav {

// A request of `method` to `url` with the credentials and the time-out `nominal` (or
// the test override), the body not read (on_head answers skip).
Request make_operation_request(std::string method, std::string url, std::string_view username,
                               std::string_view password, std::chrono::milliseconds nominal);

// Sends `request`; a failed exchange gives webdav_transport_error, a status outside
// `rule`'s success the rule's error; otherwise the response.
IoResult<Response> send_with_rule(const Request& request, StatusRule rule);

// True unless the head names a Content-Encoding other than "identity" (any case).
bool has_identity_encoding(const ResponseHead& head);

// The ETag of the head by the header rules, trimmed of Unicode white space.
std::optional<std::string> response_etag(const ResponseHead& head);

}  // namespace kelvo::webdav
