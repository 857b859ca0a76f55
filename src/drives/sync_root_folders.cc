/*
 * Turns drive names into folder names that are unique within one registry. The names are worked
 * out afresh from the whole drive list on each call, in registry order, so a drive's folder can
 * depend on the drives before it.
 */
#include "drives/sync_root_folders.h"

#include <set>

#include "base/utf8.h"
#include "drives/drive_registry.h"
#include "os/folders/known_folders.h"

namespace kelvo {

// With "Docs" taken, id "drive_1700000012345" gives "Docs (00012345)", and if that is taken too,
// "Docs (00012345 2)". The id's tail passes through drive_folder_name as well, since it becomes
// part of a folder name.
std::string unique_drive_folder(std::string name, std::string_view id, std::set<std::string>& taken) {
  if (taken.insert(name).second) return name;
  const std::string_view tail = id.size() > 8 ? id.substr(id.size() - 8) : id;
  std::string other = name + " (" + drive_folder_name(tail) + ")";
  for (int n = 2; !taken.insert(other).second; ++n) {
    other = name + " (" + drive_folder_name(tail) + " " + std::to_string(n) + ")";
  }
  return other;
}

std::string drive_folder_name(std::string_view display_name) {
  std::string_view trimmed = trim_unicode_whitespace(display_name);
  if (trimmed.empty()) return "drive";
  if (trimmed == "." || trimmed == "..") return "_";
  std::string out;
  out.reserve(trimmed.size());
  // Going byte by byte is sound for UTF-8: the replaced characters are ASCII, which never occurs
  // inside a multi-byte character.
  for (char c : trimmed) {
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        out.push_back('_');
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::map<std::string, std::string> drive_folder_names(const std::vector<Drive>& drives) {
  std::map<std::string, std::string> by_id;
  std::set<std::string> taken;
  for (const Drive& d : drives) {
    // A repeated id keeps its first folder and takes up no second name.
    if (by_id.contains(d.id)) continue;
    by_id.emplace(d.id, unique_drive_folder(drive_folder_name(d.name), d.id, taken));
  }
  return by_id;
}

std::optional<std::string> drive_sync_root_folder(const std::filesystem::path& data_root, std::string_view drive_id) {
  auto drives = load_drives(data_root);
  if (!drives.ok()) return std::nullopt;
  auto folders = drive_folder_names(*drives);
  auto it = folders.find(std::string(drive_id));
  if (it == folders.end()) return std::nullopt;
  return (cloud_files_sync_root() / it->second).string();
}

}  // namespace kelvo
