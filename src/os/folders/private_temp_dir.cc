/*
 * Locates the private temporary folder and gets it ready: the parents first, then the folder
 * itself, then checks on what really stands at the path. The checks run on every call, also for a
 * folder that was already there.
 */
#include "os/folders/private_temp_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/create_dirs.h"
#include "base/io_error.h"
#include "os/folders/known_folders.h"

namespace kelvo::desktop {

namespace {

std::filesystem::path temp_home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

Failure<std::string> temp_dir_failure(int errnum) {
  return failure(io_error_code(IoError::from_errno(errnum)));
}

}  // namespace

std::filesystem::path private_temp_dir_path() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    return std::filesystem::path(runtime) / "kelvo";
  }
  return temp_home_dir() / ".cache" / kAppIdentifier / "tmp";
}

Result<std::filesystem::path> ensure_private_temp_dir() {
  const std::filesystem::path dir = private_temp_dir_path();
  if (IoStatus parents = create_dir_all(dir.parent_path()); !parents) {
    return failure(io_error_code(parents.error()));
  }
  // An existing entry is no error yet, because the checks below judge it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return temp_dir_failure(errno);
  struct stat st;
  // lstat() looks at a link itself, so a link to a folder fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) return temp_dir_failure(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return failure("permission_denied");
  // 077 selects the group and other bits: 0755 leaves 055 and is narrowed, while 0700 leaves 0 and
  // is not touched.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return temp_dir_failure(errno);
  return dir;
}

}  // namespace kelvo::desktop
