// Fetching a cloud version: the service's download plan, then its content from the
// signed addresses, one object ("single_get") or a delta manifest and its chunks
// ("delta_get"), each chunk checked by length and SHA-256 as it streams. The content
// goes to a fresh temporary file beside the destination (exclusive create, 0600),
// renamed over the destination only once it is complete and checked; on any failure
// no temporary file is left and the destination is untouched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::cloud {

struct DownloadChunkTarget {
  std::string hash;
  std::string get_url;
};

struct DownloadPlan {
  std::string strategy;
  std::optional<std::string> get_url;
  std::optional<std::string> manifest_get_url;
  std::vector<DownloadChunkTarget> chunks;
  std::optional<uint64_t> expected_byte_length;
  std::optional<std::string> manifest_id;
};

// The plan answer read strictly; "invalid_data" for anything else.
Result<DownloadPlan> download_plan_from_json(std::string_view body);

// "single_get": a signed getUrl, no manifest address, chunks or manifest id;
// "delta_get": a signed manifestGetUrl, no getUrl, chunk hashes of 64 lower-case hex
// each once with a signed address, a manifest id absent or 64 lower-case hex;
// "multipart": "cloud_download_strategy_unsupported"; else "invalid_data".
Status download_plan_check(const DownloadPlan& plan);

// Writes the cloud version to `destination`; the bytes written. Errors: the
// credentials' ("cloud_history_disabled" while off), the plan's, "manifest_too_large",
// "manifest_id_mismatch", "download_length_mismatch", "chunk_hash_mismatch",
// "materialized_size_mismatch", "invalid_data", send errors, and
// "<label>_http_<status>…" for cloud_history_download_init,
// cloud_history_download_manifest_get, cloud_history_download_get,
// cloud_history_download_chunk_get.
Result<uint64_t> cloud_history_download_version(const AppState& state, std::string_view cloud_version_id,
                                                const std::filesystem::path& destination);

}  // namespace kelvo::cloud
