#include "webdav/sync/remote_tree_sync.h"

namespace kelvo::webdav {

IoStatus webdav_bootstrap_items(CredentialBackend&, const std::filesystem::path&, const Drive&, uint32_t,
                                const CrawlBounds&) {
  return failure(IoError::with_message(IoErrorKind::unsupported, "not_supported"));
}

IoResult<std::vector<RemoteDirEntry>> webdav_sync_drive(CredentialBackend&, const std::filesystem::path&,
                                                        const Drive&, std::string_view) {
  return failure(IoError::with_message(IoErrorKind::unsupported, "not_supported"));
}

}  // namespace kelvo::webdav
