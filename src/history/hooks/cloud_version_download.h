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
};

// The installed client's download_version; "cloud_history_unavailable" when none is
// installed. With `expected_sha256` (the version's content hash, 64 hex characters;
// blank: none known), the downloaded bytes must have that SHA-256: otherwise the
// destination is removed and the download fails with "download_hash_mismatch".
Status cloud_history_download_version(const AppState& state, std::string_view cloud_version_id,
                                      const std::filesystem::path& destination,
                                      std::string_view expected_sha256 = {});

// Downloads `cloud_version_id` into a fresh file of the private temporary folder
// (os/folders/private_temp_file.h: only this user can reach it, no link followed), reads
// it (at most `cap` bytes: a larger download fails with "file_too_large") and deletes
// it, whether the download or the read succeeded or not. `temp_prefix` begins the
// file's name; `expected_sha256` as for cloud_history_download_version. Without a client installed, "cloud_history_unavailable", touching no
// file; the temporary file's own failure gives its I/O error code.
Result<std::string> cloud_history_download_version_bytes(const AppState& state, std::string_view cloud_version_id,
                                                         std::string_view temp_prefix, uint64_t cap,
                                                         std::string_view expected_sha256 = {});

}  // namespace kelvo::history
