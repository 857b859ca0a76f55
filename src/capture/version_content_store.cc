#include "capture/version_content_store.h"

namespace kelvo::capture {

IoResult<history::LocalHistoryVersion> record_local_version_from_bytes(const AppState&, const StoreVersionRequest&,
                                                                       std::string_view) {
  return failure(IoError::with_message(IoErrorKind::other, "not_implemented"));
}
IoResult<history::LocalHistoryVersion> record_local_version_from_file(const AppState&, const StoreVersionRequest&,
                                                                      const std::filesystem::path&) {
  return failure(IoError::with_message(IoErrorKind::other, "not_implemented"));
}
bool cloud_primary_storage_enabled(const std::filesystem::path&) { return false; }
IoResult<std::string> read_file_head(const std::filesystem::path&, uint64_t) { return std::string(); }
std::optional<history::SemanticOperations> newest_version_semantic_operations(
    const std::vector<history::LocalHistoryVersion>&) {
  return std::nullopt;
}

}  // namespace kelvo::capture
