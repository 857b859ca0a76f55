#include "webdav/webdav_directory_search.h"

#include <algorithm>
#include <set>

#include "base/io_error.h"
#include "base/unicode_forms.h"
#include "webdav/items/item_store.h"
#include "webdav/sync/remote_tree_sync.h"

namespace kelvo::webdav {

Result<std::vector<DirectoryEntry>> webdav_list_drive_folder(
    CredentialBackend& credentials, const std::filesystem::path& root, const Drive& drive,
    std::string_view folder_path, std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto synced = webdav_sync_drive(credentials, root, drive, folder_path, deadline);
  if (!synced.ok()) return failure(io_error_code(synced.error()));
  std::vector<DirectoryEntry> entries;
  entries.reserve(synced->size());
  for (RemoteDirEntry& e : *synced) {
    entries.push_back({std::move(e.name), e.is_dir ? "folder" : "file", std::move(e.path)});
  }
  return entries;
}

namespace {

// The record's path below the mount point without its leading "/"; none for a record
// without one or with a hidden segment (a name beginning with ".").
std::optional<std::string> visible_relative_path(const ItemRecord& record) {
  if (!record.path) return std::nullopt;
  std::string_view path = *record.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return std::nullopt;
  size_t start = 0;
  while (start < path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start && path[start] == '.') return std::nullopt;
    start = end + 1;
  }
  return to_nfc(path);
}

// The shallowest visible folder of the store with no child recorded and not tried
// yet (a folder never listed, or an empty one): the next to list.
std::optional<std::string> next_unlisted_folder(const ItemMap& map, const std::set<std::string>& tried) {
  std::set<std::string_view> parents;
  for (const auto& [id, record] : map) parents.insert(record.parent_id);
  std::optional<std::string> best;
  size_t best_depth = 0;
  for (const auto& [id, record] : map) {
    if (!record.is_dir || parents.contains(id)) continue;
    auto path = visible_relative_path(record);
    if (!path || tried.contains(*path)) continue;
    const size_t depth = static_cast<size_t>(std::count(path->begin(), path->end(), '/'));
    if (!best || depth < best_depth || (depth == best_depth && *path < *best)) {
      best = std::move(path);
      best_depth = depth;
    }
  }
  return best;
}

}  // namespace

Result<std::vector<DirectoryEntry>> webdav_search_drive(CredentialBackend& credentials,
                                                        const std::filesystem::path& root, const Drive& drive,
                                                        const std::vector<std::string>& words) {
  const auto deadline = std::chrono::steady_clock::now() + kWebdavSearchTimeLimit;
  // The root is listed afresh; its failure is the search's answer.
  auto listed = webdav_list_drive_folder(credentials, root, drive, "", deadline);
  if (!listed.ok()) return std::move(listed).take_failure();
  // The folders the item store holds without their children (never listed since the
  // tree was crawled) are listed next, shallowest first, within the bounds; a folder
  // that cannot be listed contributes nothing.
  std::set<std::string> tried{""};
  for (size_t listings = 1; listings < kWebdavSearchMaxListings; ++listings) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    auto map = items_store_load_domain(root, drive.id);
    if (!map.ok()) break;
    auto folder = next_unlisted_folder(*map, tried);
    if (!folder) break;
    tried.insert(*folder);
    (void)webdav_list_drive_folder(credentials, root, drive, *folder, deadline);
  }
  // Every name the store holds, at any depth, is matched.
  auto map = items_store_load_domain(root, drive.id);
  if (!map.ok()) return failure(io_error_code(map.error()));
  std::vector<DirectoryEntry> results;
  for (const auto& [id, record] : *map) {
    auto path = visible_relative_path(record);
    if (!path) continue;
    const size_t slash = path->rfind('/');
    std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
    if (!drive_search_name_matches(name, *path, record.is_dir, words)) continue;
    results.push_back({std::move(name), record.is_dir ? "folder" : "file", std::move(*path)});
  }
  // Folders first, then by path; the first 500.
  std::sort(results.begin(), results.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
    if ((a.type == "folder") != (b.type == "folder")) return a.type == "folder";
    return a.relative_path < b.relative_path;
  });
  if (results.size() > kSearchMaxResults) results.resize(kSearchMaxResults);
  return results;
}

}  // namespace kelvo::webdav
