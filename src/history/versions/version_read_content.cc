/*
 * Reads a version's bytes from local storage first and from the cloud history second. The checked
 * reader holds back a local error while it tries the cloud and reports it only when that gives
 * nothing; the plain reader calls it and turns that error into an empty text.
 */
#include "history/versions/version_read_content.h"

#include <string_view>
#include <utility>

#include "base/utf8.h"
#include "history/chunks/version_content.h"
#include "history/hooks/cloud_version_download.h"

namespace kelvo::history {

namespace {

// Folds a missing or blank id and a failed download into an empty text, so the caller cannot tell
// them from an empty cloud version.
std::string cloud_content(const AppState& state, const std::optional<std::string>& cloud_version_id, uint64_t cap,
                          const std::optional<std::string>& content_hash) {
  if (!cloud_version_id) return {};
  const std::string_view id = trim_unicode_whitespace(*cloud_version_id);
  if (id.empty()) return {};
  auto bytes = cloud_history_download_version_bytes(state, id, cap, content_hash.value_or(""));
  return bytes.ok() ? std::move(bytes).value() : std::string();
}

}  // namespace

IoResult<std::string> version_read_content_checked(const AppState& state, const VersionSnapshotRef& location,
                                                   const std::optional<std::string>& cloud_version_id, uint64_t cap,
                                                   const HistoryStoragePoolsConfig& config) {
  std::optional<IoError> local_failure;
  if (!trim_unicode_whitespace(location.snapshot_rel).empty()) {
    auto local = read_local_version_content(
        state.root, config, {location.snapshot_rel, location.storage_pool_id, location.content_hash}, cap);
    // Stored content that is empty is an answer too and returns here without a download.
    if (local.ok() && local->has_value()) return std::move(**local);
    // A read that succeeds without a value sets no failure, so an empty cloud answer then gives a
    // successful empty text.
    if (!local.ok()) local_failure = local.error();
  }
  std::string cloud = cloud_content(state, cloud_version_id, cap, location.content_hash);
  if (cloud.empty() && local_failure) return failure(std::move(*local_failure));
  return cloud;
}

std::string version_read_content(const AppState& state, const VersionSnapshotRef& location,
                                 const std::optional<std::string>& cloud_version_id, uint64_t cap,
                                 const HistoryStoragePoolsConfig& config) {
  auto content = version_read_content_checked(state, location, cloud_version_id, cap, config);
  return content.ok() ? std::move(content).value() : std::string();
}

}  // namespace kelvo::history
