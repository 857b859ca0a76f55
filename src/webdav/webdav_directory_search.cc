#include "webdav/webdav_directory_search.h"

#include "base/io_error.h"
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

Result<std::vector<DirectoryEntry>> webdav_search_drive(CredentialBackend& credentials,
                                                        const std::filesystem::path& root, const Drive& drive,
                                                        const std::vector<std::string>& words) {
  const auto deadline = std::chrono::steady_clock::now() + kWebdavSearchTimeLimit;
  std::vector<DirectoryEntry> results;
  std::vector<std::string> stack{""};
  size_t listings = 0;
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    if (listings >= kWebdavSearchMaxListings || results.size() >= kSearchMaxResults) break;
    if (listings > 0 && std::chrono::steady_clock::now() >= deadline) break;
    ++listings;
    auto listed = webdav_list_drive_folder(credentials, root, drive, folder, deadline);
    if (!listed.ok()) {
      if (listings == 1) return std::move(listed).take_failure();
      continue;
    }
    for (DirectoryEntry& e : *listed) {
      if (results.size() >= kSearchMaxResults) break;
      const bool is_folder = e.type == "folder";
      if (!drive_search_name_matches(e.name, e.relative_path, is_folder, words)) continue;
      if (is_folder) stack.push_back(e.relative_path);
      results.push_back(std::move(e));
    }
  }
  return results;
}

}  // namespace kelvo::webdav
