#include "watch/ignore_rules.h"

#include <array>

#include "history/documents/drive_folder_temp_names.h"
#include "history/documents/internal_paths.h"

namespace kelvo::watch {
namespace {

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Whether `text` in ASCII lower case, with backslashes as slashes, holds `lower_part`
// at `at`; `lower_part` is already lower case with slashes.
bool lower_path_matches_at(std::string_view text, size_t at, std::string_view lower_part) {
  if (at + lower_part.size() > text.size()) return false;
  for (size_t i = 0; i < lower_part.size(); ++i) {
    char c = ascii_lower_char(text[at + i]);
    if (c == '\\') c = '/';
    if (c != lower_part[i]) return false;
  }
  return true;
}

bool lower_path_contains(std::string_view text, std::string_view lower_part) {
  if (lower_part.size() > text.size()) return false;
  for (size_t at = 0; at + lower_part.size() <= text.size(); ++at) {
    if (lower_path_matches_at(text, at, lower_part)) return true;
  }
  return false;
}

bool is_icon_with_carriage_returns(std::string_view name) {
  if (!name.ends_with('\r')) return false;
  while (name.ends_with('\r')) name.remove_suffix(1);
  return name == "Icon";
}

bool has_temporary_or_backup_suffix(std::string_view name) {
  for (const std::string_view suffix : {".swp", "~", ".bak", ".part", ".crdownload", ".download"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

bool is_adobe_font_list(std::string_view name) {
  return lower_path_matches_at(name, 0, "adobefnt") && name.size() >= 4 &&
         lower_path_matches_at(name, name.size() - 4, ".lst");
}

// The text after the last "." of the lower-cased name (the whole name without a
// dot) is a font format. No font extension is longer than five letters, so a longer
// one is decided without a copy.
bool has_font_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? name : name.substr(dot + 1);
  constexpr size_t kLongest = 5;
  if (extension.size() > kLongest) return false;
  std::array<char, kLongest> lower{};
  for (size_t i = 0; i < extension.size(); ++i) lower[i] = ascii_lower_char(extension[i]);
  const std::string_view ext(lower.data(), extension.size());
  for (const std::string_view font : {"ttf", "otf", "ttc", "tte", "otc", "eot", "woff", "woff2", "dfont"}) {
    if (ext == font) return true;
  }
  return false;
}

// Every path the storage and snapshot tests accept holds one of these words in ASCII
// lower case; most paths hold none, and then the tests (which make lower-cased
// copies) need not run.
bool may_be_storage_or_snapshot_path(std::string_view path) {
  for (const std::string_view word : {"kelvo", "history", "tmp", "figma", "preview", ".fig.json"}) {
    if (lower_path_contains(path, word)) return true;
  }
  return false;
}

}  // namespace

bool local_watcher_ignore(std::string_view path) {
  if (path.empty()) return true;
  if (contains(path, ".DS_Store") || contains(path, "node_modules") || contains(path, "SynologyWorkingDirectory")) {
    return true;
  }
  if (lower_path_contains(path, "/document fonts/") || lower_path_matches_at(path, 0, "document fonts/")) return true;
  if (path.starts_with("._") || contains(path, "/._")) return true;

  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.starts_with("~$") || contains(name, ".sb-") || name.starts_with('.')) return true;
  if (is_icon_with_carriage_returns(name)) return true;
  if (contains(name, "_tmp") || name.ends_with(".tmp") || contains(name, ".tmp.")) return true;
  if (name.starts_with("ev_") && contains(name, "tmp")) return true;
  // A restore's or an open's temporary, never the user's file.
  if (history::parse_drive_folder_temp_name(name)) return true;
  if (has_temporary_or_backup_suffix(name) || is_adobe_font_list(name) || has_font_extension(name)) return true;

  if (!may_be_storage_or_snapshot_path(path)) return false;
  return history::is_internal_history_path(path) || history::is_figma_snapshot_path(path);
}

}  // namespace kelvo::watch
