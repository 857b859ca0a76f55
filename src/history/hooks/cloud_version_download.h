// Downloading a version's content from the cloud history.
//
// The cloud history client lies above this layer and installs its downloads in the
// services (Services::provide<CloudVersionDownloads>). Without it every download fails
// with "cloud_history_unavailable".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::history {

class CloudVersionDownloads {
 public:
  virtual ~CloudVersionDownloads() = default;
  // Writes the content of the cloud version `cloud_version_id` to the file
  // `destination` (a full download, or its manifest and chunks), checking its length
  // and size. Fails with an error text (a code where the client has one).
  virtual Status download_version(const AppState& state, std::string_view cloud_version_id,
                                  const std::filesystem::path& destination) = 0;
  // As download_version, and the SHA-256 (lower-case hex) of the bytes written. By
  // default: download_version, then the written file read again for its hash; a client
  // that hashes the bytes as it writes them answers without that second pass.
  virtual Result<std::string> download_version_hashed(const AppState& state, std::string_view cloud_version_id,
                                                      const std::filesystem::path& destination);
  // The version's bytes in memory, at most `cap` ("preview_too_large" for more). By
  // default: download_version into a private temporary file, read and deleted.
  virtual Result<std::string> download_version_bytes(const AppState& state, std::string_view cloud_version_id,
                                                     uint64_t cap);
  // The version's first `length` bytes (all of it when shorter). By default: the whole
  // version (download_version_bytes without a cap), cut.
  virtual Result<std::string> download_version_prefix(const AppState& state, std::string_view cloud_version_id,
                                                      uint64_t length);
  // The version's length in bytes as the service's download answer states it, learnt
  // without downloading any of it. By default unknown ("cloud_history_unavailable").
  virtual Result<uint64_t> version_length(const AppState& state, std::string_view cloud_version_id);
};

// The installed client's download_version; "cloud_history_unavailable" when none is
// installed. With `expected_sha256` (the version's content hash, 64 hex characters;
// blank: none known), the downloaded bytes must have that SHA-256: otherwise the
// destination is removed and the download fails with "download_hash_mismatch".
Status cloud_history_download_version(const AppState& state, std::string_view cloud_version_id,
                                      const std::filesystem::path& destination,
                                      std::string_view expected_sha256 = {});

// The installed client's download_version_bytes: the version's bytes, at most `cap`
// ("preview_too_large" for a larger version). `expected_sha256` as for
// cloud_history_download_version ("download_hash_mismatch", nothing returned).
// Without a client installed, "cloud_history_unavailable".
Result<std::string> cloud_history_download_version_bytes(const AppState& state, std::string_view cloud_version_id,
                                                         uint64_t cap, std::string_view expected_sha256 = {});

// The installed client's download_version_prefix: the version's first `length` bytes
// (fewer when it is shorter), fetching no more of it than they need where the store
// allows. Without a client installed, "cloud_history_unavailable".
Result<std::string> cloud_history_download_version_prefix(const AppState& state, std::string_view cloud_version_id,
                                                          uint64_t length);

// The installed client's version_length: a cloud version's length before any of it
// is fetched. Without a client installed, "cloud_history_unavailable".
Result<uint64_t> cloud_history_download_info(const AppState& state, std::string_view cloud_version_id);

}  // namespace kelvo::history
