/*
 * Both public tests reduce the path to one canonical form and its last component, then try a chain
 * of component, prefix, suffix and substring checks on these, where one match is enough.
 */
#include "history/documents/internal_paths.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/text.h"
#include "base/utf8.h"

namespace kelvo::history {
namespace {

struct Normalised {
  std::string path;  // P
  std::string name;  // N: the part after the last "/"
};

std::optional<Normalised> normalise(std::string_view raw) {
  std::string_view p = trim_unicode_whitespace(raw);
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.starts_with('\\')) p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  // Lower-casing comes before every comparison, so the literals tested against must themselves be
  // lower-case.
  std::string path = ascii_lower(p);
  // Done before the search for the last "/", so that "a\b.fig.json" yields the name "b.fig.json".
  std::replace(path.begin(), path.end(), '\\', '/');
  const size_t slash = path.rfind('/');
  // A path ending in "/" gets an empty name: the name tests then fail, while component tests can
  // still match.
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return Normalised{std::move(path), std::move(name)};
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// "x" as the whole path, its first component or an inner component.
bool has_component(std::string_view p, std::string_view component) {
  // The closing "/" makes the match whole: "figma/b" and "a/figma/b" match, "figmas/b" and
  // "a/figma" do not.
  const std::string first = std::string(component) + "/";
  const std::string inner = "/" + first;
  return p == component || p.starts_with(first) || contains(p, inner);
}

// True for empty text; the caller's length check rules that out.
bool only_digits_and_dashes(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

bool is_figma_preview_name(std::string_view name) {
  while (name.starts_with('?')) name.remove_prefix(1);
  while (name.starts_with("\xC6\x92")) name.remove_prefix(2);  // U+0192 ƒ
  constexpr std::string_view kMarker = "-preview";
  // For "20240101-1200-preview3" the 13 characters before the marker and the "3" after it pass;
  // "20240101-preview1-preview2" fails on the letters left before the last marker.
  const size_t at = name.rfind(kMarker);
  if (at == std::string_view::npos) return false;
  const std::string_view before = name.substr(0, at);
  const std::string_view after = name.substr(at + kMarker.size());
  return before.size() >= 8 && only_digits_and_dashes(before) && !after.empty() &&
         std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_internal_history_path(std::string_view path) {
  const auto n = normalise(path);
  if (!n) return false;
  // These views point into `n`, which must outlive them.
  const std::string_view p = n->path;
  const std::string_view name = n->name;
  // Prefix tests are paired with "/"-led searches because normalising strips the leading "/" that
  // a top-level match would need.
  return has_component(p, "_kelvo") || has_component(p, ".kelvo") || p.starts_with(".kelvo__") ||
         contains(p, "/.kelvo__") || p.starts_with("history/local/") || contains(p, "/history/local/") ||
         p == "history/history_index.json" || p.ends_with("/history_index.json") ||
         contains(name, ".tmp.") || (name.starts_with("ev_") && contains(name, "tmp")) ||
         (contains(p, "_kelvo/") && p.ends_with("/history.json"));
}

bool is_figma_snapshot_path(std::string_view path) {
  const auto n = normalise(path);
  if (!n) return false;
  return has_component(n->path, "figma") || n->name == "previews" || n->name.ends_with(".fig.json") ||
         is_figma_preview_name(n->name);
}

}  // namespace kelvo::history
