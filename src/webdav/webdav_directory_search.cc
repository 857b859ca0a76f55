#include "webdav/webdav_directory_search.h"

#include <set>

#include "base/io_error.h"
#include "base/utf8.h"
#include "webdav/propfind.h"
#include "webdav/webdav_credentials.h"

namespace kelvo::webdav {

namespace {

std::string_view trim_slashes(std::string_view path) {
  path = trim_unicode_whitespace(path);
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

}  // namespace

Result<std::vector<DirectoryEntry>> webdav_list_drive_folder(
    CredentialBackend& credentials, const Drive& drive, std::string_view folder_path,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!drive.server_url) return failure("invalid_server_url");
  auto signin = webdav_drive_credentials(credentials, drive);
  if (!signin.ok()) return std::move(signin).take_failure();
  std::optional<std::chrono::milliseconds> within;
  if (deadline) {
    within = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (within->count() <= 0) return failure("timeout");
  }
  const std::string folder(trim_slashes(folder_path));
  std::string_view mount_point = drive.mount_point ? std::string_view(*drive.mount_point) : "/";
  auto listed = webdav_propfind(*drive.server_url, mount_point, folder, signin->username,
                                signin->password, within);
  if (!listed.ok()) return failure(io_error_code(listed.error()));

  std::vector<DirectoryEntry> entries;
  std::set<std::string, std::less<>> seen;
  for (PropfindEntry& e : *listed) {
    if (!seen.insert(e.name).second) continue;
    if (e.name.starts_with('.')) continue;
    std::string path = folder.empty() ? e.name : folder + "/" + e.name;
    entries.push_back({std::move(e.name), e.is_dir ? "folder" : "file", std::move(path)});
  }
  sort_directory_entries(entries, DirectorySortKey::name);
  return entries;
}

Result<std::vector<DirectoryEntry>> webdav_search_drive(CredentialBackend& credentials,
                                                        const std::filesystem::path&, const Drive& drive,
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
    auto listed = webdav_list_drive_folder(credentials, drive, folder, deadline);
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
