/*
 * Fetches the content of a parent version as bytes, to serve as prior content. A version with a
 * stored snapshot path is read through its resolved location; one without is downloaded by cloud
 * id. Both ways are capped at kPriorContentCap, and failure and empty content alike come back as
 * no value.
 */
#include "history/versions/version_prior_content.h"

#include <iostream>
#include <utility>

#include "base/utf8.h"
#include "history/hooks/cloud_version_download.h"
#include "history/versions/version_lookups.h"
#include "history/versions/version_read_content.h"

namespace kelvo::history {

namespace {

std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim_unicode_whitespace(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> non_empty(std::string bytes) {
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::string> fetch_cloud_parent_prior(const AppState& state, const HistoryStoragePoolsConfig& config,
                                                    const LocalHistory& doc, std::string_view drive_id,
                                                    std::string_view file_name, const LocalHistoryVersion& version) {
  const std::optional<std::string> cloud_id = non_blank_trimmed(version.cloud_version_id);
  if (!trim_unicode_whitespace(version.snapshot_rel).empty()) {
    auto location = resolve_version_snapshot(state.root, doc, drive_id, file_name, version.id);
    // An unresolved location ends the attempt; the download below is only for versions without a
    // snapshot path.
    if (!location.ok()) return std::nullopt;
    // The id found with the location comes first, the version's own trimmed one second; both may
    // be absent.
    const std::optional<std::string>& carried = location->cloud_version_id ? location->cloud_version_id : cloud_id;
    return non_empty(version_read_content(state, *location, carried, kPriorContentCap, config));
  }
  // Without a cloud id, the version's own id is used as the one to download.
  const std::string id = cloud_id ? *cloud_id : std::string(trim_unicode_whitespace(version.id));
  if (id.empty()) return std::nullopt;
  auto bytes = cloud_history_download_version_bytes(state, id, kPriorContentCap, version.content_hash.value_or(""));
  if (!bytes.ok()) {
    std::cerr << "[history_store] cloud parent prior download failed id=" << id << ": " << bytes.error() << "\n";
    return std::nullopt;
  }
  return non_empty(std::move(bytes).value());
}

}  // namespace kelvo::history
