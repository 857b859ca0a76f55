// A GET of a whole item into a file the caller opened (a private temporary file), with
// a bound on the bytes taken, for the callers that capture the item by path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace kelvo::webdav {

struct WebdavFileGet {
  uint64_t size = 0;                // bytes written to the file
  std::optional<std::string> etag;  // the response's ETag, trimmed
};

// GET of the item (120 s per wait) written from the start of `fd` (which the caller
// truncated; it stays open and is not synced). 200 goes on (any other 2xx and 3xx give
// "connection_failed"); 401/403 "auth_failed", 404 "path_not_found". A declared length
// above `max_bytes` fails with "file_too_large" before any byte is read, and so does a
// body that grows beyond it; a body sent with another Content-Encoding than identity
// "unsupported_content_encoding"; a body shorter than its declared length
// "download_truncated ..." (kind invalid_data); a broken body "connection_failed"; a
// failed write the system's error. On a failure the file may hold part of the body.
IoResult<WebdavFileGet> webdav_get_into_fd(std::string_view server_url, std::string_view mount_point,
                                           std::string_view remote_path, std::string_view username,
                                           std::string_view password, int fd, uint64_t max_bytes);

}  // namespace kelvo::webdav
