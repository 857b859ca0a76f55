#include "base/sub_folders.h"

#include <system_error>

namespace kelvo {

IoResult<std::vector<std::filesystem::path>> list_sub_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return failure(IoError::from_errno(ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return failure(IoError::from_errno(ec.value()));
    const std::filesystem::file_status status = it->symlink_status(ec);
    if (ec) return failure(IoError::from_errno(ec.value()));
    if (std::filesystem::is_directory(status)) out.push_back(it->path());
  }
  if (ec) return failure(IoError::from_errno(ec.value()));
  return out;
}

}  // namespace kelvo
