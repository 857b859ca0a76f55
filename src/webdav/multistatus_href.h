// From the href of a listing answer to the name of one child of the listed folder.
//
// Pure text functions; none can fail. Names and paths are UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::webdav {

// `text` with carriage returns and line feeds removed inside href elements (between
// an opening tag "<d:href", "<lp1:href", "<g0:href" or "<href", any case, and the next
// closing href tag); everything else, tabs and spaces included, is kept.
std::string unfold_href_line_breaks(std::string_view text);
// The same, or none when `text` has no line break inside an href (it then is its own
// unfolded form): no copy of an answer that needs none.
std::optional<std::string> unfold_href_line_breaks_if_needed(std::string_view text);

// True when `href` (as written, XML references resolved) is served by `origin`, the
// listing request's "scheme://host[:port]": a path (absolute or relative), or an
// absolute URL or network-path reference ("//host/...") with the same scheme, host
// (ASCII case ignored) and port (the scheme's default when none is written). An href
// naming another host, port or scheme, or one whose authority does not parse, is not.
bool href_has_origin(std::string_view href, std::string_view origin);

// The path to decode from an href: for an absolute URL (one with a scheme) its path as
// the URL standard serialises it (dot segments resolved, query and fragment dropped);
// any other text unchanged.
std::string href_url_path(std::string_view href);

// Each "%" with two hexadecimal digits becomes the byte they denote; everything else
// ("+" and a lone "%" included) stays. The bytes are then read as UTF-8, each invalid
// sequence becoming U+FFFD.
std::string percent_decode_href(std::string_view text);

// `text` trimmed of white space, without "/" at its end, in NFC; "/" when nothing is left.
std::string normalize_dav_path(std::string_view text);

// The base path of a listing: the request path (percent-encoded, ending in "/")
// decoded and normalised. "/dav/Photos/2024/" gives "/dav/Photos/2024".
std::string listing_base_path(std::string_view request_path);

// The name of the child of the folder at `base_path` (normalised) that the decoded
// href path names or lies under; none for the folder itself, for hrefs outside the
// folder and for hrefs that give no usable name. A relative path is taken from the
// folder. Besides paths below `base_path`, an href counts as inside when its parent's
// last segments are the base path's (a server that adds its own prefix) or, for a base
// path whose first segment is a server prefix, the base path's without that prefix (a
// server that leaves it out). A name is one segment, in NFC, never "." or "..", and never holds a
// control character (U+0000 to U+001F, U+007F to U+009F): such entries are dropped.
std::optional<std::string> webdav_href_to_relative_path(std::string_view href_path,
                                                        std::string_view base_path);

// True when the first of at least two base-path segments looks like a server's own
// prefix: "webdav" or "dav", ending in ".php", or holding "remote", "nextcloud" or
// "owncloud" (ASCII case ignored).
bool webdav_is_server_prefix_segment(const std::vector<std::string>& base_segments);

// The other normal forms of a folder path under which a listing may be repeated: its
// NFC form when that differs from the trimmed path, then its NFD form when that
// differs from both (segments joined by "/", empty segments dropped). An empty path
// has none.
std::vector<std::string> webdav_path_normal_forms(std::string_view path);

}  // namespace kelvo::webdav
