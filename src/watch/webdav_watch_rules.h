// Which items of a WebDAV drive's item store the WebDAV watcher looks at, and under
// which file name it records them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::watch {

// The item's path without its leading slashes, or none when the item is not watched:
// nothing left after the slashes; a font file (extension, in any case, "ttf", "otf",
// "ttc", "tte", "otc", "eot", "woff", "woff2" or "dfont"); an Adobe font list (a name
// "adobefnt*.lst" in any case); a path holding ".DS_Store" as written; a path inside a
// "Document Fonts" folder (any case); the drive's delta store ("_delta" and below it).
// Temporary, hidden and lock files are watched.
std::optional<std::string> webdav_watcher_ignore(std::string_view item_path);

// Whether two ETags name the same content, by the weak comparison: their opaque tags
// equal, a "W/" mark left aside (a server may mark a file's ETag weak while the file
// is fresh and strong a moment later; the file did not change in between).
bool webdav_etags_same(std::string_view a, std::string_view b);

// The name a watched path is recorded under: every backslash made a slash.
std::string webdav_watcher_file_name(std::string_view watched_path);

}  // namespace kelvo::watch
