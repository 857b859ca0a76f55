#include "history/location/pool_file_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "base/text.h"
#include "base/utf8.h"
#include "history/documents/document_paths.h"
#include "history/location/storage_pool_resolution.h"
#include "history/location/version_content_pool.h"

namespace kelvo::history {
namespace {

// The regular files directly in `folder`; none (false) when it cannot be read for
// another cause than being absent. An absent folder lists nothing.
// `opened` is told the folder's descriptor before anything is read through it.
template <class Names>
bool list_regular_files(const std::filesystem::path& folder, Names& out, const std::function<void(int)>& opened) {
  const int open_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (open_fd < 0) return errno == ENOENT || errno == ENOTDIR;
  DIR* opened_dir = ::fdopendir(open_fd);
  if (opened_dir == nullptr) {
    ::close(open_fd);
    return false;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opened_dir, ::closedir);  // closed if `opened` throws
  const int fd = ::dirfd(dir.get());
  if (opened) opened(fd);
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) out.emplace(name);
  }
  return true;
}

// The name of `rel` when it lies directly in the folder `prefix` names (which ends in
// "/"): a plain name, no separator, not "." or ".." and no NUL.
std::optional<std::string_view> name_in_folder(std::string_view rel, std::string_view prefix) {
  if (!rel.starts_with(prefix)) return std::nullopt;
  const std::string_view name = rel.substr(prefix.size());
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  for (const char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return std::nullopt;
  }
  return name;
}

}  // namespace

PoolFileListing::PoolFileListing(const std::filesystem::path& data_root, const HistoryStoragePoolsConfig& config,
                                 std::string_view drive_id, std::string_view file_name)
    : data_root_(data_root), config_(config), folder_prefix_(local_history_dir_rel_path(drive_id, file_name) + "/") {}

const PoolFileListing::Listing& PoolFileListing::listing_of(const std::optional<std::string>& pool_id) {
  for (const auto& [id, listing] : listings_) {
    if (id == pool_id) return listing;
  }
  Listing& listing = listings_.emplace_back(pool_id, Listing{}).second;
  const std::string_view folder_rel(folder_prefix_.data(), folder_prefix_.size() - 1);
  auto folder = history_rel_to_abs(storage_pool_root(data_root_, config_, pool_id), folder_rel);
  std::function<void(int)> opened;
  if (on_open_) opened = [&](int fd) { on_open_(pool_id, fd); };
  listing.listed = folder.ok() && list_regular_files(*folder, listing.regular_files, opened);
  return listing;
}

const PoolFileListing::Names* PoolFileListing::listed_names(const std::optional<std::string>& pool_id) {
  const Listing& listing = listing_of(pool_id);
  return listing.listed ? &listing.regular_files : nullptr;
}

bool PoolFileListing::exists(const std::optional<std::string>& pool_id, std::string_view stored_rel) {
  const std::string_view rel = trim_unicode_whitespace(stored_rel);
  if (rel.empty()) return false;
  if (auto name = name_in_folder(rel, folder_prefix_)) {
    const Listing& listing = listing_of(pool_id);
    if (listing.listed) return listing.regular_files.contains(*name);
  }
  return pool_file_exists(data_root_, config_, pool_id, rel);
}

}  // namespace kelvo::history
