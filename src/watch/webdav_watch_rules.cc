/*
 * Decides by path alone which items are watched, and holds the ETag comparison and the naming rule
 * that go with it. The tests run on a lowercased copy with slashes only, except those for
 * ".DS_Store" and "_delta", which look at the path as written. What is returned keeps its case and
 * backslashes; webdav_watcher_file_name changes the backslashes later.
 */
#include "watch/webdav_watch_rules.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace kelvo::watch {

namespace {

constexpr std::array<std::string_view, 9> kFontExtensions = {"ttf", "otf",  "ttc",   "tte",  "otc",
                                                             "eot", "woff", "woff2", "dfont"};

}  // namespace

std::optional<std::string> webdav_watcher_ignore(std::string_view item_path) {
  while (item_path.starts_with('/')) item_path.remove_prefix(1);
  if (item_path.empty()) return std::nullopt;
  std::string lower = ascii_lower(item_path);
  std::replace(lower.begin(), lower.end(), '\\', '/');
  const size_t slash = lower.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(lower)
                                                           : std::string_view(lower).substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A name without a dot counts as its own extension, so a file called just "ttf" is left out as
  // "a.TTF" is.
  const std::string_view extension = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (std::find(kFontExtensions.begin(), kFontExtensions.end(), extension) != kFontExtensions.end()) {
    return std::nullopt;
  }
  if (name.size() >= 8 && name.starts_with("adobefnt") && name.ends_with(".lst")) return std::nullopt;
  if (item_path.find(".DS_Store") != std::string_view::npos) return std::nullopt;
  if (lower.find("/document fonts/") != std::string::npos) return std::nullopt;
  // With the leading slashes gone, a folder at the top has no slash before it and the search above
  // misses it: "Document Fonts/a.txt" is caught only here.
  if (lower.size() >= 15 && lower.starts_with("document fonts/")) return std::nullopt;
  // The chunks, manifests and heads of the drive's delta versions are no user files.
  if (item_path.starts_with("_delta/") || item_path == "_delta") return std::nullopt;
  return std::string(item_path);
}

bool webdav_etags_same(std::string_view a, std::string_view b) {
  // The mark is taken off either side, so W/"abc" and "abc" are the same while "abc" and "abd"
  // differ. The quotes stay part of the tag.
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

std::string webdav_watcher_file_name(std::string_view watched_path) {
  std::string name(watched_path);
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

}  // namespace kelvo::watch
