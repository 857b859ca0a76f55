#include "watch/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/unicode_forms.h"
#include "base/unique_fd.h"

namespace kelvo::watch {
namespace {

// Directory listings are read with getdents64 into buffers kept per depth level and
// per thread, so walking a folder allocates nothing once its level has been reached
// before (fdopendir would allocate a stream per folder). The order of the entries is
// the one readdir gives.
constexpr size_t kListingBufferBytes = 32 * 1024;

// The levels that keep their listing buffer between walks; deeper ones take one for
// the time they are read.
constexpr uint32_t kKeptListingLevels = 16;

struct ListingBuffers {
  std::unique_ptr<char[]> level[kKeptListingLevels];
};

bool is_skipped_hidden(std::string_view name) { return name.starts_with('.') || name == "node_modules"; }

class TreeWalker {
 public:
  // With `stat_files`, every regular file is stat'ed and its size, time and inode kept;
  // without, only entries of unknown type are.
  TreeWalker(FolderScan& out, uint32_t max_depth, bool stat_files, std::string& prefix,
             ScanReach reach = ScanReach::subtree)
      : out_(out), max_depth_(max_depth), stat_files_(stat_files), reach_(reach), prefix_(prefix) {}

  // Walks the open folder `dir` at `depth` (below the limit); the keys get prefix_.
  IoStatus walk(int dir, uint32_t depth) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return failure(IoError::from_errno(errno));
    ancestors_.push_back({st.st_dev, st.st_ino});
    IoStatus status = walk_listing(dir, depth);
    ancestors_.pop_back();
    return status;
  }

 private:
  IoStatus walk_listing(int dir, uint32_t depth) {
    std::unique_ptr<char[]> heap_buffer;
    char* buffer = listing_buffer(depth, heap_buffer);
    for (;;) {
      const ssize_t n = ::getdents64(dir, buffer, kListingBufferBytes);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failure(IoError::from_errno(errno));
      }
      if (n == 0) return {};
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        if (auto status = visit(dir, depth, *entry); !status) return status;
      }
    }
  }

  IoStatus visit(int dir, uint32_t depth, const dirent64& entry) {
    const std::string_view name(entry.d_name);
    if (name == "." || name == "..") return {};
    if (is_skipped_hidden(name)) {
      ++out_.skipped_hidden;
      return {};
    }
    unsigned char type = entry.d_type;
    struct stat st {};
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
      have_stat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;  // the rest is skipped
    }
    if (type == DT_DIR) return enter(dir, depth, name);
    if (type != DT_REG) return {};
    if (stat_files_ && !have_stat) {
      if (::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
      if (!S_ISREG(st.st_mode)) return {};  // replaced since it was listed
      have_stat = true;
    }
    return record(name, have_stat ? &st : nullptr);
  }

  IoStatus enter(int dir, uint32_t depth, std::string_view name) {
    if (reach_ == ScanReach::folder_only) return {};
    if (depth + 1 >= max_depth_) {
      out_.depth_truncated = true;
      return {};
    }
    const UniqueFd sub(::openat(dir, name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) {
      // Replaced by a link or a file since it was listed: nothing to follow.
      if (errno == ELOOP || errno == ENOTDIR) return {};
      return failure(IoError::from_errno(errno));
    }
    // A folder that is one of its own ancestors (a bind mount of a folder above it)
    // would be walked for ever: it is read once, where it first appears.
    struct stat st {};
    if (::fstat(sub.get(), &st) != 0) return failure(IoError::from_errno(errno));
    for (const auto& [dev, ino] : ancestors_) {
      if (dev == st.st_dev && ino == st.st_ino) {
        ++out_.skipped_loops;
        return {};
      }
    }
    const size_t prefix_size = prefix_.size();
    prefix_.append(name).push_back('/');
    ancestors_.push_back({st.st_dev, st.st_ino});
    IoStatus status = walk_listing(sub.get(), depth + 1);
    ancestors_.pop_back();
    prefix_.resize(prefix_size);
    return status;
  }

  IoStatus record(std::string_view name, const struct stat* st) {
    const size_t offset = out_.keys.size();
    const size_t length = prefix_.size() + name.size();
    if (offset + length > std::numeric_limits<uint32_t>::max()) {
      return failure(IoError::with_message(IoErrorKind::invalid_data, "scan_too_large"));
    }
    out_.keys.append(prefix_).append(name);
    ScannedFile file;
    file.key_offset = static_cast<uint32_t>(offset);
    file.key_length = static_cast<uint32_t>(length);
    if (st != nullptr) {
      file.size_bytes = static_cast<uint64_t>(st->st_size);
      file.modified_ns = static_cast<int64_t>(st->st_mtim.tv_sec) * 1'000'000'000 + st->st_mtim.tv_nsec;
      file.inode = static_cast<uint64_t>(st->st_ino);
    }
    out_.files.push_back(file);
    return {};
  }

  static char* listing_buffer(uint32_t depth, std::unique_ptr<char[]>& heap_buffer) {
    thread_local ListingBuffers buffers;
    if (depth >= kKeptListingLevels) {
      heap_buffer = std::make_unique<char[]>(kListingBufferBytes);
      return heap_buffer.get();
    }
    auto& slot = buffers.level[depth];
    if (!slot) slot = std::make_unique<char[]>(kListingBufferBytes);
    return slot.get();
  }

  FolderScan& out_;
  uint32_t max_depth_;
  bool stat_files_;
  ScanReach reach_;
  std::string& prefix_;
  // The folders being walked, outermost first (one list per thread, kept between walks
  // so that a walk allocates nothing for it once it has reached its depth).
  std::vector<std::pair<dev_t, ino_t>>& ancestors_ = reusable_ancestors();

  static std::vector<std::pair<dev_t, ino_t>>& reusable_ancestors() {
    thread_local std::vector<std::pair<dev_t, ino_t>> kept;
    kept.clear();
    return kept;
  }
};

std::string& reusable_prefix() {
  thread_local std::string prefix;
  prefix.clear();
  return prefix;
}

// The open folder `dir` again, as a descriptor of its own: a walk reads a folder's
// listing through its descriptor's offset, which the caller's must keep.
IoResult<UniqueFd> reopen_folder(int dir) {
  UniqueFd again(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!again.valid()) return failure(IoError::from_errno(errno));
  return again;
}

IoResult<UniqueFd> open_folder(const std::filesystem::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return failure(IoError::from_errno(errno));
  return dir;
}

// Walks the open folder `dir` at `depth`, appending to `out` with keys that begin with
// `prefix`.
IoStatus walk_folder(int dir, uint32_t depth, uint32_t max_depth, bool stat_files, std::string& prefix,
                     FolderScan& out) {
  if (depth >= max_depth) {
    out.depth_truncated = true;
    return {};
  }
  auto own = reopen_folder(dir);
  if (!own.ok()) return std::move(own).take_failure();
  return TreeWalker(out, max_depth, stat_files, prefix).walk(own->get(), depth);
}


// The components that count: "." components and the empty one after a trailing
// separator are left out.
std::vector<std::filesystem::path> significant_components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

std::optional<std::filesystem::path> strip_root(const std::filesystem::path& path, const std::filesystem::path& root) {
  const auto path_parts = significant_components(path);
  const auto root_parts = significant_components(root);
  if (root_parts.size() > path_parts.size()) return std::nullopt;
  for (size_t i = 0; i < root_parts.size(); ++i) {
    if (path_parts[i] != root_parts[i]) return std::nullopt;
  }
  std::filesystem::path rest;
  for (size_t i = root_parts.size(); i < path_parts.size(); ++i) rest /= path_parts[i];
  return rest;
}

}  // namespace

bool drive_is_watchable_local(const Drive& drive) {
  return ascii_equal_ignoring_case(drive.type, "local") && drive.mounted.value_or(false) &&
         drive.local_mount_path.has_value() && !drive.local_mount_path->empty();
}

IoResult<WalkResult> local_watcher_walk(const std::filesystem::path& folder, uint32_t depth, uint32_t max_depth) {
  FolderScan scan;
  std::string& prefix = reusable_prefix();
  if (depth >= max_depth) {
    scan.depth_truncated = true;
  } else {
    auto dir = open_folder(folder);
    if (!dir.ok()) return std::move(dir).take_failure();
    if (auto status = TreeWalker(scan, max_depth, false, prefix).walk(dir->get(), depth); !status) {
      return std::move(status).take_failure();
    }
  }
  WalkResult result;
  result.skipped_hidden = scan.skipped_hidden;
  result.depth_truncated = scan.depth_truncated;
  result.files.reserve(scan.size());
  for (size_t i = 0; i < scan.size(); ++i) result.files.push_back(folder / std::filesystem::path(scan.key(i)));
  return result;
}

std::optional<std::filesystem::path> relative_path_under_root(const std::filesystem::path& path,
                                                              const std::filesystem::path& root) {
  if (auto rest = strip_root(path, root)) return rest;
  return strip_root(std::filesystem::path(to_nfc(path.string())), std::filesystem::path(to_nfc(root.string())));
}

IoStatus local_watcher_scan(const std::filesystem::path& root, FolderScan& out, uint32_t max_depth) {
  out.clear();
  auto dir = open_folder(root);
  if (!dir.ok()) return std::move(dir).take_failure();
  return local_watcher_scan_at(dir->get(), out, max_depth);
}

IoStatus local_watcher_scan_at(int root_fd, FolderScan& out, uint32_t max_depth) {
  out.clear();
  std::string& prefix = reusable_prefix();
  IoStatus status = walk_folder(root_fd, 0, max_depth, true, prefix, out);
  if (!status) out.clear();
  return status;
}

IoStatus local_watcher_scan_append(const std::filesystem::path& root, std::string_view relative_folder,
                                   FolderScan& out, uint32_t max_depth, ScanReach reach) {
  auto dir = open_folder(root);
  if (!dir.ok()) return std::move(dir).take_failure();
  return local_watcher_scan_append_at(dir->get(), relative_folder, out, max_depth, reach);
}

IoStatus local_watcher_scan_append_at(int root_fd, std::string_view relative_folder, FolderScan& out,
                                      uint32_t max_depth, ScanReach reach) {
  const size_t keys_before = out.keys.size();
  const size_t files_before = out.files.size();
  const uint32_t skipped_before = out.skipped_hidden;
  const bool truncated_before = out.depth_truncated;

  // Descend part by part without following links, as the full walk would reach it.
  std::string& prefix = reusable_prefix();
  int dir = ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return failure(IoError::from_errno(errno));
  uint32_t depth = 0;
  IoStatus status;
  bool reachable = true;
  std::string part;
  for (size_t at = 0; at <= relative_folder.size() && status && reachable;) {
    size_t end = relative_folder.find('/', at);
    if (end == std::string_view::npos) end = relative_folder.size();
    const std::string_view name = relative_folder.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    if (is_skipped_hidden(name)) {
      reachable = false;
      break;
    }
    if (++depth >= max_depth) {
      out.depth_truncated = true;
      reachable = false;
      break;
    }
    part.assign(name);
    const int sub = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int open_errno = errno;
    ::close(dir);
    dir = sub;
    if (sub < 0) {
      if (open_errno == ELOOP || open_errno == ENOTDIR) {
        reachable = false;
      } else {
        status = failure(IoError::from_errno(open_errno));
      }
      break;
    }
    prefix.append(name).push_back('/');
  }
  if (status && reachable) status = TreeWalker(out, max_depth, true, prefix, reach).walk(dir, depth);
  if (dir >= 0) ::close(dir);
  if (!status) {
    out.keys.resize(keys_before);
    out.files.resize(files_before);
    out.skipped_hidden = skipped_before;
    out.depth_truncated = truncated_before;
  }
  return status;
}

}  // namespace kelvo::watch
