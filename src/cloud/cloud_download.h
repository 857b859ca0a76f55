// Fetching a cloud version: the service's download plan, then its content from the
// signed addresses, one object ("single_get") or a delta manifest and its chunks
// ("delta_get"), each chunk checked by length and SHA-256. Three ways to receive it:
// into a file (a fresh temporary file beside the destination, exclusive create, 0600,
// renamed over the destination only once it is complete and checked; on any failure
// no temporary file is left and the destination is untouched), into memory under a
// cap, and only its first bytes (a ranged GET, or only the chunks that cover them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cloud/cloud_client.h"
#include "core/app_state.h"
#include "history/chunks/delta_manifest.h"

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

// A delta version's manifest, checked against its plan, with the signed address of
// each distinct chunk by hash.
struct CloudManifest {
  history::LocalDeltaManifest manifest;
  std::map<std::string, std::string> targets;
};

// Fetches and checks the manifest of a "delta_get" plan (at most 16 MiB: else
// "manifest_too_large"): its manifestId the plan's ("manifest_id_mismatch"), its
// distinct chunks exactly the plan's ("invalid_data"), its size the plan's expected
// length ("download_length_mismatch"); the send and storage errors with the label
// cloud_history_download_manifest_get.
Result<CloudManifest> cloud_history_download_manifest_get(const CloudClient& client, const DownloadPlan& plan);

// Writes the cloud version to `destination`; the bytes written. Errors: the
// credentials' ("cloud_history_disabled" while off), the plan's, "manifest_too_large",
// "manifest_id_mismatch", "download_length_mismatch", "chunk_hash_mismatch",
// "materialized_size_mismatch", "invalid_data", send errors, and
// "<label>_http_<status>…" for cloud_history_download_init,
// cloud_history_download_manifest_get, cloud_history_download_get,
// cloud_history_download_chunk_get. With `content_sha256`, it gets the SHA-256 (hex)
// of the bytes written, hashed as they are written.
Result<uint64_t> cloud_history_download_version(const AppState& state, std::string_view cloud_version_id,
                                                const std::filesystem::path& destination,
                                                std::string* content_sha256 = nullptr);

// The cloud version's bytes in memory, at most `cap` of them: a larger version is
// "preview_too_large", refused before its body is read when its size is known (the
// plan's length, a declared Content-Length, the manifest's size). A delta version's
// buffer is reserved once at its size. Otherwise the errors of the file download.
Result<std::string> cloud_history_download_version_bytes(const AppState& state, std::string_view cloud_version_id,
                                                         uint64_t cap);

// The first min(size, `length`) bytes of a delta version from its checked manifest:
// only the chunks that cover them are fetched, each position at most once, each
// checked by length and SHA-256 ("invalid_data", "chunk_hash_mismatch"). Nothing is
// written to disk; a length of 0 fetches nothing.
Result<std::string> cloud_history_download_delta_prefix(const CloudClient& client, const CloudManifest& delta,
                                                        uint64_t length);

// The first `length` bytes (fewer when the version is shorter) of a cloud version: a
// delta version through cloud_history_download_delta_prefix, a single object by a GET
// with "Range: bytes=0-<length - 1>" whose answer (206, or 200 from a store that
// ignores ranges) may be at most `length` bytes ("preview_too_large"). A length of 0
// asks nothing.
Result<std::string> cloud_history_download_version_prefix(const AppState& state, std::string_view cloud_version_id,
                                                          uint64_t length);

// The length of the cloud version `cloud_version_id` as its download plan states it
// (GET versions/<id>/download, nothing of the content fetched): the sign-in's and the
// request's codes, "invalid_data" for a plan that states no length.
Result<uint64_t> cloud_history_download_info(const AppState& state, std::string_view cloud_version_id);

}  // namespace kelvo::cloud
