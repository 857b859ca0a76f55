/*
 * Turns a deduplicated listing into the entries shown to the user, built by one function and put
 * in display order by the other.
 */
#include "webdav/sync/remote_dir_entries.h"

#include <algorithm>

#include "base/unicode_forms.h"

namespace kelvo::webdav {

std::vector<RemoteDirEntry> remote_dir_entries(const std::vector<std::pair<std::string, PropfindEntry>>& kept,
                                               std::string_view folder_path) {
  std::vector<RemoteDirEntry> entries;
  entries.reserve(kept.size());
  for (const auto& [key, entry] : kept) {
    if (key.starts_with('.')) continue;
    // In folder "a/b" the key "c" gives "a/b/c"; at the mount point it stays "c", with no leading
    // slash.
    std::string path = folder_path.empty() ? key : std::string(folder_path) + "/" + key;
    entries.push_back({key, std::move(path), entry.is_dir});
  }
  return entries;
}

void sort_remote_dir_entries(std::vector<RemoteDirEntry>& entries) {
  std::vector<std::pair<std::string, RemoteDirEntry>> keyed;
  keyed.reserve(entries.size());
  // Lower-casing once per entry spares the comparison from repeating it. The std::move is only a
  // cast here, so the name is still intact when it is read.
  for (RemoteDirEntry& e : entries) keyed.emplace_back(to_unicode_lower(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    return a.first < b.first;
  });
  for (size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].second);
}

}  // namespace kelvo::webdav
