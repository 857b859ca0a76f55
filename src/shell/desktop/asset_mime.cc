/*
 * Serves a type lookup: the text after the last dot of a path's final segment is lowercased and
 * matched against a fixed table, and a second function tells which types are text.
 */
#include "shell/desktop/asset_mime.h"

#include <cctype>
#include <string>

namespace kelvo::desktop {

namespace {

struct MimeEntry {
  std::string_view extension;
  std::string_view mime;
};

// Keys are lowercase and have no dot, because the lookup lowercases only the path's side.
constexpr MimeEntry kMimeTable[] = {
    {"html", "text/html"},        {"htm", "text/html"},
    {"js", "text/javascript"},    {"mjs", "text/javascript"},
    {"css", "text/css"},          {"json", "application/json"},
    {"map", "application/json"},  {"png", "image/png"},
    {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},      {"woff", "font/woff"},
    {"txt", "text/plain"},
};

}  // namespace

std::string_view asset_mime_type(std::string_view path) {
  // Cutting at the last slash first keeps a folder's dot from counting: "v1.2/readme" gives the
  // name "readme", which has no extension.
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  std::string extension(name.substr(dot + 1));
  // std::tolower is undefined for negative char values, hence the cast.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& entry : kMimeTable) {
    if (entry.extension == extension) return entry.mime;
  }
  return "application/octet-stream";
}

bool asset_mime_is_text(std::string_view mime) {
  return mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml";
}

}  // namespace kelvo::desktop
