/*
 * Makes a folder by trying it first and climbing to the parent only on ENOENT, so an existing
 * parent costs no extra calls.
 */
#include "base/create_dirs.h"

#include <sys/stat.h>

#include <cerrno>

namespace kelvo {
namespace {

bool is_existing_dir(const std::filesystem::path& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

IoStatus create_dir_all(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    const std::filesystem::path parent = dir.parent_path();
    // Ends the recursion: "/" is its own parent, and a single relative name has an empty one.
    if (!parent.empty() && parent != dir) {
      IoStatus made = create_dir_all(parent, mode);
      if (!made) return made;
    }
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    err = errno;
  }
  // Another thread or process may have made it meanwhile.
  if (is_existing_dir(dir)) return {};
  return failure(IoError::from_errno(err));
}

}  // namespace kelvo
