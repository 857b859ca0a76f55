#include "history/hooks/cloud_version_download.h"

#include <system_error>
#include <utility>

#include "base/atomic_file.h"
#include "base/io_error.h"

namespace kelvo::history {

Status cloud_history_download_version(const AppState& state, std::string_view cloud_version_id,
                                      const std::filesystem::path& destination) {
  CloudVersionDownloads* downloads = state.services ? state.services->find<CloudVersionDownloads>() : nullptr;
  if (downloads == nullptr) return failure("cloud_history_unavailable");
  return downloads->download_version(state, cloud_version_id, destination);
}

std::filesystem::path cloud_download_temp_folder() {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec || folder.empty()) return "/tmp";
  return folder;
}

Result<std::string> cloud_history_download_version_bytes(const AppState& state, std::string_view cloud_version_id,
                                                         const std::filesystem::path& temp, uint64_t cap) {
  // Without a client nothing is downloaded, so there is no temporary file to remove.
  if (state.services == nullptr || state.services->find<CloudVersionDownloads>() == nullptr) {
    return failure("cloud_history_unavailable");
  }
  const auto remove_temp = [&] {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  };
  Status downloaded = cloud_history_download_version(state, cloud_version_id, temp);
  if (!downloaded.ok()) {
    remove_temp();
    return std::move(downloaded).take_failure();
  }
  auto bytes = read_file_capped_at(temp, cap);
  remove_temp();
  if (!bytes.ok()) return failure(io_error_code(bytes.error()));
  return std::move(bytes).value();
}

}  // namespace kelvo::history
