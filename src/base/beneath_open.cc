/*
 * Opens names below a folder descriptor while refusing links and ways out. Each opening function
 * first reduces its path with split_names; open_beneath then tries one openat2 call and falls back
 * on walk_by_hand when the call is unavailable, was disturbed by a rename, or failed with an
 * ENOTDIR that needs explaining. Both ways report a refusal as the same error, so callers need not
 * know which one ran. open_parent_beneath builds on open_beneath and returns the open parent with
 * the last name, for later calls relative to that folder.
 */
#include "base/beneath_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace kelvo {

namespace {

IoError refused() { return IoError::with_message(IoErrorKind::invalid_input, std::string(kBeneathRefused)); }

// The names of `relative`, checked: none is ".."; empty names and "." dropped.
bool split_names(std::string_view relative, std::vector<std::string>& names) {
  if (!relative.empty() && relative.front() == '/') return false;
  size_t at = 0;
  // Runs once more when a slash ends the path, giving an empty name that is dropped: "a//b/"
  // yields "a", "", "b", "" and keeps "a" and "b".
  while (at <= relative.size()) {
    size_t end = relative.find('/', at);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view name = relative.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    // A NUL would cut the name short at c_str(), so the system would open another name than the
    // one checked here.
    if (name == ".." || name.find('\0') != std::string_view::npos) return false;
    names.emplace_back(name);
  }
  return true;
}

// openat2 is tried until the kernel (or a sandbox's filter) says it has none.
std::atomic<bool> g_openat2_missing{false};

// One openat2 call; -1 with errno, or -2 when the call is not there.
int try_openat2(int root_fd, const std::string& path, int flags, mode_t mode) {
  if (g_openat2_missing.load(std::memory_order_relaxed)) return -2;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    if (errno == ENOSYS) {
      // Relaxed order is enough: the flag guards no other data, and a thread that sees it late
      // just makes one more failing call.
      g_openat2_missing.store(true, std::memory_order_relaxed);
      return -2;
    }
    if (errno == EAGAIN) return -2;  // a rename raced the walk: walk by hand
    return -1;
  }
}

// The walk by hand: every folder on the way opened with O_NOFOLLOW from the one before.
IoResult<UniqueFd> walk_by_hand(int root_fd, const std::vector<std::string>& names, int flags, mode_t mode) {
  // A duplicate, so that `folder` can own every step of the walk while root_fd stays the caller's.
  UniqueFd folder(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!folder.valid()) return failure(IoError::from_errno(errno));
  if (names.empty()) {
    // The root exists already, and an open with O_CREAT or O_TRUNC fails on a folder, so the
    // creating flags are taken off.
    UniqueFd again(::openat(root_fd, ".", flags & ~(O_CREAT | O_EXCL | O_TRUNC)));
    if (!again.valid()) return failure(IoError::from_errno(errno));
    return again;
  }
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    UniqueFd next(::openat(folder.get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      if (errno == ELOOP || errno == ENOTDIR) {
        // The error alone does not tell a link from a plain file. For "a/b/c", a link at b is
        // refused, while a regular file at b gives the system's error.
        struct stat st{};
        if (::fstatat(folder.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          return failure(refused());
        }
      }
      return failure(IoError::from_errno(errno));
    }
    // The next name is looked up from this descriptor, so renaming a folder already passed cannot
    // redirect the walk.
    folder = std::move(next);
  }
  UniqueFd last(::openat(folder.get(), names.back().c_str(), flags, mode));
  if (!last.valid()) {
    // Kept because the fstatat below sets errno itself when it fails.
    const int err = errno;
    if (err == ELOOP) return failure(refused());
    if (err == ENOTDIR) {
      struct stat st{};
      if (::fstatat(folder.get(), names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return failure(refused());
      }
    }
    return failure(IoError::from_errno(err));
  }
  return last;
}

}  // namespace

IoResult<UniqueFd> open_beneath(int root_fd, std::string_view relative, int flags, mode_t mode) {
  std::vector<std::string> names;
  if (!split_names(relative, names)) return failure(refused());
  flags |= O_CLOEXEC | O_NOFOLLOW;
  std::string joined;
  // Joins the checked names again, so "a/./b//c" is opened as "a/b/c". Even "a/../b", which would
  // stay beneath the root, was refused above.
  for (const auto& name : names) {
    if (!joined.empty()) joined.push_back('/');
    joined.append(name);
  }
  // The system answers ENOENT for an empty path, so the root is named ".".
  if (joined.empty()) joined = ".";
  const int fd = try_openat2(root_fd, joined, joined == "." ? flags & ~(O_CREAT | O_EXCL | O_TRUNC) : flags, mode);
  if (fd >= 0) return UniqueFd(fd);
  if (fd == -1) {
    const int err = errno;
    // ELOOP: a link on the way; EXDEV: a way out of the root.
    if (err == ELOOP || err == EXDEV) return failure(refused());
    // A link where a folder was wanted also answers ENOTDIR: the walk by hand tells a
    // link from a file.
    if (err == ENOTDIR) return walk_by_hand(root_fd, names, flags, mode);
    return failure(IoError::from_errno(err));
  }
  return walk_by_hand(root_fd, names, flags, mode);
}

IoResult<UniqueFd> open_beneath_name_by_name(int root_fd, std::string_view relative, int flags, mode_t mode) {
  std::vector<std::string> names;
  if (!split_names(relative, names)) return failure(refused());
  return walk_by_hand(root_fd, names, flags | O_CLOEXEC | O_NOFOLLOW, mode);
}

std::filesystem::path BeneathEntry::path() const { return sibling(name); }

std::filesystem::path BeneathEntry::sibling(std::string_view other_name) const {
  std::string text = "/proc/self/fd/" + std::to_string(folder.get()) + "/";
  text.append(other_name);
  return std::filesystem::path(std::move(text));
}

IoResult<BeneathEntry> open_parent_beneath(int root_fd, std::string_view relative) {
  std::vector<std::string> names;
  if (!split_names(relative, names) || names.empty()) return failure(refused());
  std::string parent;
  // "a/b/c" gives the parent "a/b" and the name "c"; a single name leaves the parent empty, which
  // open_beneath takes as the root itself.
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    if (!parent.empty()) parent.push_back('/');
    parent.append(names[i]);
  }
  auto folder = open_beneath(root_fd, parent, O_RDONLY | O_DIRECTORY);
  if (!folder.ok()) return std::move(folder).take_failure();
  return BeneathEntry{std::move(folder).value(), std::move(names.back())};
}

IoResult<struct stat> stat_in_folder(int folder_fd, std::string_view name) {
  struct stat st{};
  // A string_view need not end in a NUL, which fstatat requires.
  const std::string text(name);
  if (::fstatat(folder_fd, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failure(IoError::from_errno(errno));
  return st;
}

}  // namespace kelvo
