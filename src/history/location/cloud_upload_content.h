// What a cloud upload of a delta version sends: its manifest and chunks, read from the
// cloud upload staging area (Metadata/cloud_upload_staging) or from the pool that
// holds the version, each checked before anything is sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "history/chunks/delta_manifest.h"

namespace kelvo::history {

// The most manifest bytes an upload sends.
inline constexpr uint64_t kCloudUploadManifestMaxBytes = 16777216;

struct PreparedDeltaUpload {
  LocalDeltaManifest manifest;
  std::string manifest_sha256;  // of the manifest file's bytes
  uint64_t manifest_bytes = 0;
  std::filesystem::path manifest_path;
  std::filesystem::path content_root;  // the data root (staging) or the pool's folder
  std::string chunk_dir_rel;           // relative to content_root
};

// True when `rel`, after leading white space, begins "Metadata/cloud_upload_staging"
// (a plain prefix test).
bool is_cloud_upload_staging_path(std::string_view rel);

// The delta version stored at `manifest_rel` (under the data root for a staging path,
// else under storage_pool_root of `storage_pool_id`) of `drive_id` / `file_name`,
// ready for its upload. Fails, sending nothing, with "invalid_data" (kind
// invalid_data) for a path that does not end ".manifest.json", lies outside
// "Metadata/cloud_upload_staging/<drive segment>/<file segment>/" or
// "History/local/<drive segment>/<file segment>/" of this very file (the segments the
// layouts form from the drive id and the file name), a manifest whose length changed
// between its read and its check, or whose fileId names another file;
// "manifest_too_large" over 16 MiB; else the code of the manifest's read or of the
// first chunk that is missing or fails its size or hash check (chunk_verify.h).
IoResult<PreparedDeltaUpload> prepare_cloud_upload_content(const std::filesystem::path& data_root,
                                                           std::string_view manifest_rel,
                                                           const std::optional<std::string>& storage_pool_id,
                                                           std::string_view drive_id, std::string_view file_name);

}  // namespace kelvo::history
