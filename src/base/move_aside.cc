#include "base/move_aside.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "base/clock.h"

namespace kelvo {

IoResult<std::filesystem::path> move_aside(const std::filesystem::path& file,
                                           std::string_view reason) {
  std::filesystem::path backup = file;
  backup += "." + std::string(reason) + "." + std::to_string(::getpid()) + "." +
            std::to_string(now_ms());
  if (::rename(file.c_str(), backup.c_str()) != 0) return failure(IoError::from_errno(errno));
  return backup;
}

}  // namespace kelvo
