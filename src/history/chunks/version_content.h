// A version's content from its stored reference (its snapshotRel): a full snapshot
// file, or a delta manifest ("….manifest.json") whose chunks lie in the file's chunk
// folder; either in a storage pool (the version's storagePoolId, the history root
// when absent) or, for a reference beginning "Metadata/cloud_upload_staging", under
// the data root. Three shapes: into a file, into memory, or the first bytes.
//
// A version whose content cannot be produced fails; another version's bytes are never
// returned in its place. Errors are IoErrors whose message is the code:
//   empty_snapshot_rel           the reference is blank (file variant)
//   snapshot_file_missing        the stored file is missing or not a regular file
//   bad_manifest_rel             a delta reference without drive and file folders
//   invalid_path                 a reference that may not be joined onto its root
//   version_content_unavailable  a delta whose manifest or chunks are damaged or
//                                missing (the cause goes to standard error)
//   materialized_size_mismatch   the destination's length differs from the content
//   file_too_large               a full snapshot over 1 GiB asked for in memory
// Other file-system errors pass through. No lock is taken: stored content only
// appears by rename and never changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "history/location/storage_pools_config.h"

namespace kelvo::history {

// The largest full snapshot read whole into memory.
inline constexpr uint64_t kMaxInMemorySnapshotBytes = 1073741824;

struct VersionContentRef {
  std::string snapshot_rel;
  std::optional<std::string> storage_pool_id;
};

// Writes the version's content to `destination` through a temporary file beside it
// (parent folders created; an existing file replaced by rename) and returns its
// length. On failure no temporary file remains and the destination is untouched.
IoResult<uint64_t> materialize_version_to_file(const std::filesystem::path& data_root,
                                               const HistoryStoragePoolsConfig& pools, const VersionContentRef& ref,
                                               const std::filesystem::path& destination);

// The version's whole content in memory.
IoResult<std::string> materialize_version_in_memory(const std::filesystem::path& data_root,
                                                    const HistoryStoragePoolsConfig& pools,
                                                    const VersionContentRef& ref);

// At most `max_bytes` leading bytes of the version's content; none for a blank
// reference or a stored file whose metadata cannot be read. A delta reads only the
// chunks the prefix needs.
IoResult<std::optional<std::string>> read_local_version_content(const std::filesystem::path& data_root,
                                                                const HistoryStoragePoolsConfig& pools,
                                                                const VersionContentRef& ref, uint64_t max_bytes);

}  // namespace kelvo::history
