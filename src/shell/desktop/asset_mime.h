// MIME types of the web interface's files.
#pragma once

#include <string_view>

namespace kelvo::desktop {

// The MIME type served for `path`, chosen by its extension (case-insensitive):
// html, js/mjs ("text/javascript"), css, json/map, png, svg, ico, woff2, woff, txt;
// anything else is "application/octet-stream".
std::string_view asset_mime_type(std::string_view path);

// True for the types whose bytes are text (served with "charset=utf-8").
bool asset_mime_is_text(std::string_view mime);

}  // namespace kelvo::desktop
