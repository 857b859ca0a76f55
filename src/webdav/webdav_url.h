// Request URLs of a WebDAV drive: its base URL (server URL and mount point) and the
// URL of an item below it (a drive-relative path with "/" separators).
//
// Names map one to one onto path segments: every segment of a mount point or remote
// path is percent-encoded byte by byte, every byte outside the unreserved set
// (A-Z a-z 0-9 - . _ ~) becomes "%XX" ("%", "?", "#", "\" and space included), so the
// percent-decoded path of a URL gives back exactly the names it was built from.
// "." and ".." are never segments. URLs are returned serialised (absolute text).
// Errors are IoErrors of kind invalid_input: "invalid_server_url",
// "invalid_mount_point", "invalid_path".
#pragma once

#include <string>
#include <string_view>

#include "base/io_error.h"

namespace kelvo::webdav {

// The drive's base URL, always ending with "/".
//  - The server URL is trimmed of Unicode white space and given a final "/" when it
//    has none (so a folder named without the slash is kept); it must then be an
//    absolute http:// or https:// URL with a host, an optional port, no user
//    information, no query and no fragment; its path keeps its escapes, and the
//    characters a path may not carry (controls, space, " < > ` { } DEL, non-ASCII)
//    are percent-encoded. Otherwise "invalid_server_url".
//  - The mount point is trimmed of white space and of every "/" at both ends; nothing
//    left means the server URL itself. Otherwise each non-empty piece between "/"
//    is appended as one encoded segment; a piece "." or ".." gives
//    "invalid_mount_point".
IoResult<std::string> webdav_base_url(std::string_view server_url, std::string_view mount_point);

// The URL of one remote item (no trailing "/"). The path is trimmed of white space,
// split at "/" with empty pieces dropped (a//b/ is a, b), and each piece is trimmed
// and encoded. "invalid_path" for an empty path, one of only "/", a piece blank after
// trimming, or a piece "." or "..". Errors of webdav_base_url come first.
IoResult<std::string> webdav_item_url(std::string_view server_url, std::string_view mount_point,
                                      std::string_view remote_path);

// How webdav_append_path treats a piece that is blank after trimming.
enum class BlankSegments { refuse, skip };

// `folder_url` (a URL whose path ends with "/", such as a base URL) with the pieces of
// `remote_path` appended as encoded segments, separated by "/", without a trailing
// "/". Pieces are split, dropped and trimmed as for webdav_item_url; a blank piece
// gives "invalid_path" or is skipped as `blanks` says; "." and ".." give
// "invalid_path". A path with no piece left gives `folder_url` unchanged.
IoResult<std::string> webdav_append_path(std::string_view folder_url, std::string_view remote_path,
                                         BlankSegments blanks);

// One name as a path segment: "invalid_path" when it is empty, "." or "..", else
// its bytes percent-encoded as above.
IoResult<std::string> webdav_encode_path_segment(std::string_view name);

// The same URL with a path that ends with "/": an empty path becomes "/", any other
// not ending with "/" gets one appended. A query or fragment stays after the path.
std::string url_with_trailing_slash(std::string_view url);

// What precedes the path of an absolute URL: "scheme://host[:port]" (the origin the
// listing parser compares hrefs with).
std::string webdav_url_origin(std::string_view url);

// The path component of an absolute URL as it is serialised (percent-encoded,
// starting with "/"), without query and fragment; "/" when the URL has none.
std::string webdav_url_path(std::string_view url);

}  // namespace kelvo::webdav
