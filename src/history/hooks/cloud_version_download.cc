#include "history/hooks/cloud_version_download.h"

#include <system_error>
#include <utility>

#include "base/atomic_file.h"
#include "base/io_error.h"
#include "os/folders/private_temp_file.h"

namespace kelvo::history {

Status cloud_history_download_version(const AppState& state, std::string_view cloud_version_id,
                                      const std::filesystem::path& destination) {
  CloudVersionDownloads* downloads = state.services ? state.services->find<CloudVersionDownloads>() : nullptr;
  if (downloads == nullptr) return failure("cloud_history_unavailable");
  return downloads->download_version(state, cloud_version_id, destination);
}

Result<std::string> cloud_history_download_version_bytes(const AppState& state, std::string_view cloud_version_id,
                                                         std::string_view temp_prefix, uint64_t cap) {
  // Without a client nothing is downloaded, so no temporary file is made.
  if (state.services == nullptr || state.services->find<CloudVersionDownloads>() == nullptr) {
    return failure("cloud_history_unavailable");
  }
  auto temp = desktop::PrivateTempFile::create(temp_prefix);
  if (!temp.ok()) return failure(io_error_code(temp.error()));
  Status downloaded = cloud_history_download_version(state, cloud_version_id, temp->path());
  if (!downloaded.ok()) return std::move(downloaded).take_failure();
  auto bytes = read_file_capped_at(temp->path(), cap);
  if (!bytes.ok()) return failure(io_error_code(bytes.error()));
  return std::move(bytes).value();
}

}  // namespace kelvo::history
