#include "os/applications/desktop_applications.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "base/utf8.h"

namespace kelvo {

namespace {

namespace fs = std::filesystem;

// Entries and lists larger than this are not desktop files.
constexpr std::uintmax_t kMaxDesktopFileBytes = 1 << 20;

std::optional<fs::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

fs::path home_dir() {
  const char* home = std::getenv("HOME");
  return home ? fs::path(home) : fs::path("/");
}

// A colon-separated list of absolute folders, or `fallback`'s when the variable is
// unset or names none.
std::vector<fs::path> env_path_list(const char* name, std::string_view fallback) {
  auto split = [](std::string_view list) {
    std::vector<fs::path> dirs;
    size_t at = 0;
    while (at <= list.size()) {
      size_t colon = list.find(':', at);
      if (colon == std::string_view::npos) colon = list.size();
      const std::string_view item = list.substr(at, colon - at);
      at = colon + 1;
      if (!item.empty() && item.front() == '/') dirs.emplace_back(std::string(item));
    }
    return dirs;
  };
  const char* value = std::getenv(name);
  std::vector<fs::path> dirs = value ? split(value) : std::vector<fs::path>{};
  return dirs.empty() ? split(fallback) : dirs;
}

// The locale names a localised key may carry, the most exact first: "ko_KR", "ko" for
// LANGUAGE's first item, else LC_ALL, LC_MESSAGES or LANG "ko_KR.UTF-8".
std::vector<std::string> message_locales() {
  std::string locale;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    locale = std::string(value).substr(0, std::string_view(value).find(':'));
    if (!locale.empty()) break;
  }
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::vector<std::string> names{locale};
  const size_t underscore = locale.find('_');
  if (underscore != std::string::npos && underscore > 0) names.push_back(locale.substr(0, underscore));
  return names;
}

// XDG_DATA_HOME first, then XDG_DATA_DIRS.
std::vector<fs::path> data_dirs() {
  std::vector<fs::path> dirs{absolute_env_path("XDG_DATA_HOME").value_or(home_dir() / ".local/share")};
  for (fs::path& dir : env_path_list("XDG_DATA_DIRS", "/usr/local/share:/usr/share")) dirs.push_back(std::move(dir));
  return dirs;
}

std::vector<fs::path> config_dirs() {
  std::vector<fs::path> dirs{absolute_env_path("XDG_CONFIG_HOME").value_or(home_dir() / ".config")};
  for (fs::path& dir : env_path_list("XDG_CONFIG_DIRS", "/etc/xdg")) dirs.push_back(std::move(dir));
  return dirs;
}

// The lines of a regular file of reasonable size, or none.
std::vector<std::string> read_lines(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > kMaxDesktopFileBytes || ec) return {};
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

// The groups of a key file: group name -> key -> value (the first of a repeated key).
using KeyFile = std::map<std::string, std::map<std::string, std::string>>;

KeyFile read_key_file(const fs::path& path) {
  KeyFile file;
  std::map<std::string, std::string>* group = nullptr;
  for (const std::string& raw : read_lines(path)) {
    const std::string_view line = trim_unicode_whitespace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      group = &file[std::string(line.substr(1, line.size() - 2))];
      continue;
    }
    const size_t eq = line.find('=');
    if (group == nullptr || eq == std::string_view::npos) continue;
    const std::string key(trim_unicode_whitespace(line.substr(0, eq)));
    group->emplace(key, std::string(trim_unicode_whitespace(line.substr(eq + 1))));
  }
  return file;
}

std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> items;
  size_t at = 0;
  while (at < value.size()) {
    size_t semi = value.find(';', at);
    if (semi == std::string_view::npos) semi = value.size();
    const std::string_view item = trim_unicode_whitespace(value.substr(at, semi - at));
    if (!item.empty()) items.emplace_back(item);
    at = semi + 1;
  }
  return items;
}

struct DesktopEntry {
  std::string name;
  std::vector<std::string> mime_types;
};

// The installed applications by desktop-entry id ("sub/app.desktop" is "sub-app.desktop"),
// the first data folder holding an id winning, each with its name in the messages'
// language where the entry has one. A hidden entry hides the id.
std::map<std::string, std::optional<DesktopEntry>> installed_entries() {
  std::map<std::string, std::optional<DesktopEntry>> entries;
  const std::vector<std::string> locales = message_locales();
  for (const fs::path& data : data_dirs()) {
    const fs::path apps = data / "applications";
    std::error_code ec;
    fs::recursive_directory_iterator it(apps, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it.depth() > 4) it.disable_recursion_pending();
      if (it->path().extension() != ".desktop") continue;
      std::string id = it->path().lexically_relative(apps).generic_string();
      std::replace(id.begin(), id.end(), '/', '-');
      if (entries.count(id)) continue;
      const KeyFile file = read_key_file(it->path());
      const auto group = file.find("Desktop Entry");
      if (group == file.end()) continue;
      const auto& keys = group->second;
      auto value = [&](const std::string& key) {
        auto found = keys.find(key);
        return found == keys.end() ? std::string() : found->second;
      };
      if (value("Type") != "Application" || value("Hidden") == "true") {
        entries.emplace(id, std::nullopt);
        continue;
      }
      std::string shown;
      for (const std::string& locale : locales) {
        shown = value("Name[" + locale + "]");
        if (!shown.empty()) break;
      }
      if (shown.empty()) shown = value("Name");
      entries.emplace(id, DesktopEntry{std::move(shown), split_list(value("MimeType"))});
    }
  }
  return entries;
}

// The mimeapps.list files in the order they count: each configuration folder, then each
// data folder's applications folder, the current desktops' own lists before the shared one.
std::vector<fs::path> mimeapps_lists() {
  std::vector<std::string> desktops;
  if (const char* current = std::getenv("XDG_CURRENT_DESKTOP")) {
    std::string names(current);
    std::replace(names.begin(), names.end(), ':', ';');
    for (const std::string& name : split_list(names)) desktops.push_back(ascii_lower(name));
  }
  std::vector<fs::path> folders = config_dirs();
  for (const fs::path& data : data_dirs()) folders.push_back(data / "applications");
  std::vector<fs::path> lists;
  for (const fs::path& folder : folders) {
    for (const std::string& desktop : desktops) lists.push_back(folder / (desktop + "-mimeapps.list"));
    lists.push_back(folder / "mimeapps.list");
  }
  return lists;
}

// The MIME database's aliases (alias -> canonical type) and parents (type -> the types
// it is a kind of), from mime/aliases and mime/subclasses of every data folder.
struct MimeRelations {
  std::map<std::string, std::string> aliases;
  std::map<std::string, std::vector<std::string>> parents;

  std::string canonical(const std::string& type) const {
    auto found = aliases.find(type);
    return found == aliases.end() ? type : found->second;
  }

  // `type` made canonical, then its parents, theirs after them, each once.
  std::vector<std::string> with_parents(const std::string& type) const {
    std::vector<std::string> chain{canonical(type)};
    for (size_t i = 0; i < chain.size() && chain.size() < 32; ++i) {
      auto found = parents.find(chain[i]);
      if (found == parents.end()) continue;
      for (const std::string& parent : found->second) {
        const std::string p = canonical(parent);
        if (std::find(chain.begin(), chain.end(), p) == chain.end()) chain.push_back(p);
      }
    }
    return chain;
  }
};

MimeRelations mime_relations() {
  MimeRelations relations;
  auto pairs = [](const fs::path& file, auto&& take) {
    for (const std::string& line : read_lines(file)) {
      const size_t space = line.find(' ');
      if (line.empty() || line.front() == '#' || space == std::string::npos) continue;
      take(line.substr(0, space), std::string(trim_unicode_whitespace(line.substr(space + 1))));
    }
  };
  for (const fs::path& data : data_dirs()) {
    pairs(data / "mime" / "aliases", [&](std::string alias, std::string type) { relations.aliases.emplace(alias, type); });
    pairs(data / "mime" / "subclasses",
          [&](std::string type, std::string parent) { relations.parents[type].push_back(std::move(parent)); });
  }
  return relations;
}

struct Associations {
  std::vector<std::string> defaults;
  std::vector<std::string> added;
  std::set<std::string> removed;
};

// The mimeapps.list lines for `type` (canonical; a line may name it by an alias).
Associations associations_for(const std::string& type, const MimeRelations& relations) {
  Associations out;
  for (const fs::path& list : mimeapps_lists()) {
    const KeyFile file = read_key_file(list);
    auto ids = [&](const char* group) {
      std::vector<std::string> found;
      auto g = file.find(group);
      if (g == file.end()) return found;
      for (const auto& [key, value] : g->second) {
        if (relations.canonical(key) != type) continue;
        for (std::string& id : split_list(value)) found.push_back(std::move(id));
      }
      return found;
    };
    // A removal counts in its own list and the lists after it, never against a list
    // that counts more.
    for (const std::string& id : ids("Removed Associations")) out.removed.insert(id);
    for (const std::string& id : ids("Default Applications")) {
      if (!out.removed.count(id)) out.defaults.push_back(id);
    }
    for (const std::string& id : ids("Added Associations")) {
      if (!out.removed.count(id)) out.added.push_back(id);
    }
  }
  return out;
}

struct TypedApplications {
  std::optional<DesktopApplication> preferred;
  std::vector<DesktopApplication> all;
};

// The applications for `type` and then for the types it is a kind of (a C source is
// also plain text), the first installed default of the nearest type preferred.
TypedApplications applications_of_type(const std::string& type) {
  const auto entries = installed_entries();
  const MimeRelations relations = mime_relations();
  TypedApplications out;
  std::set<std::string> listed;
  for (const std::string& kind : relations.with_parents(type)) {
    const Associations assoc = associations_for(kind, relations);
    // The defaults and additions were sifted against the removals that count for them.
    auto add = [&](const std::string& id, bool sifted) {
      auto found = entries.find(id);
      if (found == entries.end() || !found->second) return false;
      if ((!sifted && assoc.removed.count(id)) || !listed.insert(id).second) return false;
      out.all.push_back({id, found->second->name});
      return true;
    };
    for (const std::string& id : assoc.defaults) {
      if (out.preferred) break;
      if (add(id, true)) out.preferred = out.all.back();
    }
    for (const std::string& id : assoc.added) add(id, true);
    for (const auto& [id, entry] : entries) {
      if (!entry) continue;
      const bool names = std::any_of(entry->mime_types.begin(), entry->mime_types.end(),
                                     [&](const std::string& t) { return relations.canonical(t) == kind; });
      if (names) add(id, false);
    }
  }
  if (!out.preferred && !out.all.empty()) out.preferred = out.all.front();
  return out;
}

}  // namespace

std::optional<std::string> mime_type_of_name(const fs::path& file_name) {
  const std::string name = file_name.filename().string();
  if (name.empty()) return std::nullopt;
  struct Glob {
    int weight;
    std::string type;
    std::string pattern;
    bool case_sensitive;
  };
  std::vector<Glob> globs;
  for (const fs::path& data : data_dirs()) {
    for (const std::string& line : read_lines(data / "mime" / "globs2")) {
      if (line.empty() || line.front() == '#') continue;
      const size_t first = line.find(':');
      const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
      if (second == std::string::npos) continue;
      const size_t third = line.find(':', second + 1);
      const auto weight = parse_decimal_u64(std::string_view(line).substr(0, first));
      if (!weight || *weight > 100) continue;
      Glob glob{static_cast<int>(*weight), line.substr(first + 1, second - first - 1),
                line.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1),
                third != std::string::npos && line.find("cs", third) != std::string::npos};
      if (!glob.type.empty() && !glob.pattern.empty()) globs.push_back(std::move(glob));
    }
  }
  // The name as it is written first ("main.c" is C, "main.C" C++), then, when nothing
  // matches so, ignoring case except for the case-sensitive globs.
  auto best_of = [&](bool exact) -> std::optional<std::string> {
    const std::string lower = ascii_lower(name);
    const Glob* best = nullptr;
    for (const Glob& glob : globs) {
      if (!exact && glob.case_sensitive) continue;
      const bool matches = exact ? ::fnmatch(glob.pattern.c_str(), name.c_str(), 0) == 0
                                 : ::fnmatch(ascii_lower(glob.pattern).c_str(), lower.c_str(), 0) == 0;
      if (!matches) continue;
      if (!best || glob.weight > best->weight || (glob.weight == best->weight && glob.pattern.size() > best->pattern.size())) {
        best = &glob;
      }
    }
    return best ? std::optional<std::string>(best->type) : std::nullopt;
  };
  if (auto exact = best_of(true)) return exact;
  return best_of(false);
}

std::optional<DesktopApplication> default_desktop_application(const fs::path& file_name) {
  const auto type = mime_type_of_name(file_name);
  if (!type) return std::nullopt;
  return applications_of_type(*type).preferred;
}

std::vector<DesktopApplication> desktop_applications_for(const fs::path& file_name) {
  const auto type = mime_type_of_name(file_name);
  if (!type) return {};
  TypedApplications found = applications_of_type(*type);
  if (!found.preferred) return {};
  std::vector<DesktopApplication> apps{*found.preferred};
  for (DesktopApplication& app : found.all) {
    if (app.desktop_id != found.preferred->desktop_id) apps.push_back(std::move(app));
  }
  return apps;
}

}  // namespace kelvo
