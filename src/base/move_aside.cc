/*
 * Both functions build a sibling name through aside_name; move_aside then renames, while
 * copy_aside makes a hard link and falls back to copying the bytes. Failures come back as an
 * IoError.
 */
#include "base/move_aside.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include <unistd.h>

#include "base/clock.h"

namespace kelvo {

namespace {

std::filesystem::path aside_name(const std::filesystem::path& file, std::string_view reason) {
  std::filesystem::path backup = file;
  backup += "." + std::string(reason) + "." + std::to_string(::getpid()) + "." +
            std::to_string(now_ms());
  return backup;
}

}  // namespace

IoResult<std::filesystem::path> move_aside(const std::filesystem::path& file,
                                           std::string_view reason) {
  std::filesystem::path backup = aside_name(file, reason);
  if (::rename(file.c_str(), backup.c_str()) != 0) return failure(IoError::from_errno(errno));
  return backup;
}

IoResult<std::filesystem::path> copy_aside(const std::filesystem::path& file,
                                           std::string_view reason) {
  std::filesystem::path backup = aside_name(file, reason);
  if (::link(file.c_str(), backup.c_str()) == 0) return backup;
  // Saved at once, since later calls may overwrite errno.
  const int link_errno = errno;
  // Only errors meaning that a link cannot be made here lead to the copy; others, such as ENOENT,
  // are returned.
  if (link_errno != EPERM && link_errno != EXDEV && link_errno != ENOTSUP && link_errno != EMLINK) {
    return failure(IoError::from_errno(link_errno));
  }
  std::error_code ec;
  if (!std::filesystem::copy_file(file, backup, std::filesystem::copy_options::none, ec)) {
    // On file_exists the backup was there before, so it stays; otherwise a partial copy is
    // removed.
    if (ec != std::errc::file_exists) {
      std::error_code ignored;
      std::filesystem::remove(backup, ignored);
    }
    return failure(IoError::from_errno(ec ? ec.value() : link_errno));
  }
  return backup;
}

}  // namespace kelvo
