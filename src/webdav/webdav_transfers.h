// File content between the program and a WebDAV server: whole and ranged reads into
// memory, downloads into a local file that can resume, HEAD, and the PUTs (bytes,
// conditional, streamed from a file, restore).
//
// Every operation takes the drive's server URL, mount point, drive-relative remote
// path, user name and password first (webdav_url.h builds the URL, webdav_request.h
// sends it), then its own arguments, and makes one exchange (a download that must
// restart makes two). Failures are IoErrors with the client's codes and kinds
// (webdav_errors.h); URL errors, "insecure_url", "invalid_etag" and unreadable local
// upload files come before anything is sent.
//
// Response headers are read only when every byte is TAB or 0x20..0x7E; an ETag is
// trimmed of white space (an ETag of only spaces is present and empty) and otherwise
// kept exactly as the server sent it. A body sent with a Content-Encoding other than
// "identity" is never taken: "unsupported_content_encoding" (kind invalid_data).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace kelvo::webdav {

struct WebdavGetResult {
  std::string bytes;                // at most 512 MiB
  std::optional<std::string> etag;  // the response's ETag, trimmed
};

struct WebdavHeadInfo {
  std::optional<uint64_t> size;     // the Content-Length ("+" and digits only)
  std::optional<std::string> etag;  // the ETag, trimmed
};

// GET of the whole item into memory (120 s). 200 goes on (206 and 204 included, any
// other status gives "connection_failed"); 401/403 "auth_failed", 404 "path_not_found".
// A declared length above 512 MiB fails with "file_too_large" before reading; so does
// a body that grows beyond it. A broken body is "connection_failed".
IoResult<WebdavGetResult> webdav_get_bytes(std::string_view server_url, std::string_view mount_point,
                                           std::string_view remote_path, std::string_view username,
                                           std::string_view password);

// webdav_get_bytes without the ETag.
IoResult<std::string> webdav_get_bytes_into(std::string_view server_url,
                                            std::string_view mount_point,
                                            std::string_view remote_path,
                                            std::string_view username, std::string_view password);

// webdav_get_bytes without the ETag, holding at most `max_bytes` (and the memory
// cap): a longer declared or received body fails with "file_too_large". For answers
// whose size the caller bounds (a chunk read back, a manifest, a small document).
IoResult<std::string> webdav_get_bytes_capped(std::string_view server_url, std::string_view mount_point,
                                             std::string_view remote_path, std::string_view username,
                                             std::string_view password, uint64_t max_bytes);

// Bytes `start` to `end` (inclusive) into memory (120 s): "Range: bytes=start-end";
// 200 and 206 go on, 416 gives "range_not_satisfiable", 401/403 and 404 as above.
// At most end - start + 1 bytes (and at most 512 MiB) are taken from the body's start,
// fewer when it is shorter. End below start returns empty bytes without a request.
IoResult<std::string> webdav_get_range(std::string_view server_url, std::string_view mount_point,
                                       std::string_view remote_path, std::string_view username,
                                       std::string_view password, uint64_t start, uint64_t end);

// Where a download into `local_path` keeps its bytes until it is complete: a file
// beside it named "<name>.kelvo-partial".
std::filesystem::path webdav_partial_download_path(const std::filesystem::path& local_path);

// The size of that partial file: the offset a later download of `local_path` asks to
// resume from (it resumes only as far as the partial file's origin record allows, see
// webdav_download_to_file); 0 when there is none.
uint64_t webdav_partial_download_size(const std::filesystem::path& local_path);

// Downloads the item into `local_path` (900 s per wait), so that the target holds
// either its old content or the complete new file, never a part:
//  - the body goes into the partial file (webdav_partial_download_path), which is
//    synced and renamed over the target only when the body is complete;
//  - beside the partial file stands the record of its origin (partial_download_origin.h):
//    the strong ETag of the answer that started it, written once that answer's head
//    has come (none for a weak or missing ETag) and removed with the partial file;
//  - `resume_offset` above 0, with that record and a partial file whose first
//    <offset> bytes are known whole, sends "Range: bytes=<offset>-" with
//    "If-Range: <the recorded ETag>" and appends a 206 answer after the first
//    <offset> bytes; only a 206 that is the rest of that same file is appended: its
//    Content-Range from the offset to the end of the recorded total, its ETag the
//    recorded one, its Content-Length the range's; another 206 starts the file over
//    from byte 0 with a second request without Range; a 200 answer (the server's file
//    changed, or the server ignores Range) replaces the partial file from its start;
//    a partial file whose first <offset> bytes are not all known whole (after a new
//    boot only its synced bytes are) resumes from the bytes that are, and one without
//    a record starts at 0, never resumed blind;
//  - a 206 answer to a request without Range is taken only when its Content-Range is
//    the whole file; another is "download_range_mismatch" (kind invalid_data), nothing
//    local touched;
//  - statuses: 200, 206 go on; 401/403 "auth_failed", 404 "path_not_found",
//    416 "range_not_satisfiable", else "connection_failed"; nothing local is touched;
//  - a body that ends (by the server's close) before its Content-Length deletes the
//    partial file and fails with kind invalid_data and the message
//    "download_truncated expected=<length> got=<bytes of this answer>";
//  - a connection that breaks, a read past the time-out or a failed local write gives
//    "connection_failed" and keeps the partial file for a later resume, synced, its
//    record then saying so;
//  - folders above the target are created; local failures of creating, opening,
//    syncing and renaming are returned as the system reported them.
// Callers must not download into one local file from two threads at once.
IoStatus webdav_download_to_file(std::string_view server_url, std::string_view mount_point,
                                 std::string_view remote_path, std::string_view username,
                                 std::string_view password, const std::filesystem::path& local_path,
                                 uint64_t resume_offset);

// What a finished download left: the file's length and the ETag of the file it holds
// (the answer's; for a resumed one, the recorded ETag its 206 answer carried).
struct WebdavDownload {
  uint64_t size = 0;
  std::optional<std::string> etag;
};

// webdav_download_to_file with the partial file the caller names and a bound: an
// answer whose declared length (with the resume offset), or whose Content-Range total,
// is above `max_bytes` fails with "file_too_large" before a byte is written, and so
// does a body that grows past it (the partial file removed). A complete answer whose
// Content-Range total differs from what the partial file then holds is
// "download_truncated ..." (partial file removed). The partial file and the record of
// its origin are created 0600.
IoResult<WebdavDownload> webdav_download_through(std::string_view server_url, std::string_view mount_point,
                                                std::string_view remote_path, std::string_view username,
                                                std::string_view password, const std::filesystem::path& partial,
                                                const std::filesystem::path& local_path, uint64_t resume_offset,
                                                uint64_t max_bytes);

// webdav_download_through without its end: the whole body is left in `partial`,
// neither synced nor renamed; the caller owes both (the content cache first records
// that the bytes are not on the disk yet, then renames them into place).
IoResult<WebdavDownload> webdav_download_to_partial(std::string_view server_url, std::string_view mount_point,
                                                   std::string_view remote_path, std::string_view username,
                                                   std::string_view password, const std::filesystem::path& partial,
                                                   uint64_t resume_offset, uint64_t max_bytes);

// HEAD of the item (30 s): 200 and 204 go on; 401/403 "auth_failed", 404
// "path_not_found" (kind not_found), else "connection_failed".
IoResult<WebdavHeadInfo> webdav_head(std::string_view server_url, std::string_view mount_point,
                                     std::string_view remote_path, std::string_view username,
                                     std::string_view password);

// PUT of `bytes` (60 s), mapped by webdav_status_error: 200/201/204 succeed, 405
// gives "restore_server_denied".
IoStatus webdav_put_bytes(std::string_view server_url, std::string_view mount_point,
                          std::string_view remote_path, std::string_view username,
                          std::string_view password, std::string_view bytes);

// PUT of `bytes` (60 s) with "If-Match: <if_match>" when given (checked first:
// "invalid_etag") and "If-None-Match: *" when `if_none_match`; both may be set.
// 200/201/204 succeed; 409/412 "conflict" (kind already_exists); 401/403, 404 as above.
IoStatus webdav_put_conditional(std::string_view server_url, std::string_view mount_point,
                                std::string_view remote_path, std::string_view username,
                                std::string_view password, std::string_view bytes,
                                std::optional<std::string_view> if_match, bool if_none_match);

// PUT streamed from the local file (time-out webdav_put_file_timeout of its size),
// with If-Match when given; the status rule of webdav_put_conditional. The file's
// size and opening fail with the system's error before anything is sent.
IoStatus webdav_put_file(std::string_view server_url, std::string_view mount_point,
                         std::string_view remote_path, std::string_view username,
                         std::string_view password, const std::filesystem::path& local_file,
                         std::optional<std::string_view> if_match);

// webdav_put_file of `size` bytes of a file the caller holds open as `fd`, read from its
// current offset (the caller closes it): the bytes of the file the caller judged,
// whatever its path names meanwhile. The URL and If-Match are checked first. On
// success `sent_sha256` is the SHA-256 (64 lower-case hex digits) of the body bytes as
// they were read and sent, taken in the same pass; empty when that cannot be told (the
// body was re-read from elsewhere than its start, or fewer bytes were hashed than sent).
IoStatus webdav_put_open_file_hashed(std::string_view server_url, std::string_view mount_point,
                                     std::string_view remote_path, std::string_view username,
                                     std::string_view password, int fd, uint64_t size,
                                     std::optional<std::string_view> if_match, std::string& sent_sha256);

// webdav_put_file with "If-None-Match: *" in place of If-Match: an existing item is
// never replaced ("conflict").
IoStatus webdav_put_file_new(std::string_view server_url, std::string_view mount_point,
                             std::string_view remote_path, std::string_view username,
                             std::string_view password, const std::filesystem::path& local_file);

// The PUT of a restored file: as webdav_put_file without If-Match, mapped by
// webdav_status_error (405 "restore_server_denied").
IoStatus webdav_put_restore(std::string_view server_url, std::string_view mount_point,
                            std::string_view remote_path, std::string_view username,
                            std::string_view password, const std::filesystem::path& local_file);

}  // namespace kelvo::webdav
