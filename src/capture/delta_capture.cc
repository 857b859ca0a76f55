#include "capture/delta_capture.h"

namespace kelvo::capture {

DeltaPreferences effective_delta_policy_for_drive(const AppState&, std::string_view) { return {}; }
bool delta_attempt_allowed(uint32_t, uint32_t) { return false; }
VersionPoolChoice select_version_storage_pool(const AppState&, const history::HistoryStoragePoolsConfig&) { return {}; }
std::optional<std::string> version_storage_pool_id(std::string_view) { return std::nullopt; }
uint32_t delta_chain_length(const std::vector<history::LocalHistoryVersion>&) { return 0; }
std::string delta_manifest_rel_for_new_version(std::string_view, std::string_view, std::string_view) { return {}; }
IoStatus create_data_path_parent(const std::filesystem::path&, std::string_view) { return {}; }
std::string content_hash_hex(std::string_view) { return {}; }
IoResult<std::string> content_hash_hex(history::ContentSource&) { return std::string(); }
std::optional<history::LocalHistoryVersion> write_delta_version_entry(const AppState&, const DeltaVersionInput&,
                                                                      history::ContentSource&, uint64_t) {
  return std::nullopt;
}

}  // namespace kelvo::capture
