// A version's content from its stored reference (its snapshotRel): a full snapshot
// file, or a delta manifest ("….manifest.json") whose chunks lie in the file's chunk
// folder; either in a storage pool (the version's storagePoolId, the history root
// when absent) or, for a reference beginning "Metadata/cloud_upload_staging", under
// the data root. Three shapes: into a file, into memory, or the first bytes.
//
// A version whose content cannot be produced fails; another version's bytes are never
// returned in its place. A reference that carries the version's content hash (its
// contentHash: SHA-256 as 64 hex digits, white space around it and upper case
// allowed) has the content produced checked against it: a file's bytes are hashed as
// they are written and compared before the temporary file is renamed into place, and
// memory is hashed before it is returned. A reference without one (absent, blank, or
// not 64 hex digits) is read as it is, unverified: the chunks of a delta are still
// checked against their addresses, but nothing tells a full snapshot replaced by other
// bytes of its length, or a manifest listing good chunks in the wrong order. Errors
// are IoErrors whose message is the code:
//   empty_snapshot_rel           the reference is blank (file variant)
//   snapshot_file_missing        the stored file is missing or not a regular file
//   spillover_copy_missing       the same, for a copy the cloud spill-over brought
//                                back (pool id "cloud_spillover" or "cloud_spillover:<n>")
//   bad_manifest_rel             a delta reference without drive and file folders
//   invalid_path                 a reference that may not be joined onto its root
//   version_content_unavailable  a delta whose manifest or chunks are damaged or
//                                missing (the cause goes to standard error)
//   materialized_size_mismatch   the destination's length differs from the content
//   version_content_corrupt      the content produced is not the one the version's
//                                hash names (kind invalid_data; the cause goes to
//                                standard error)
//   file_too_large               a full snapshot over 1 GiB asked for in memory
// Other file-system errors pass through. No lock is taken: stored content only
// appears by rename and never changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/io_error.h"
#include "history/location/storage_pools_config.h"

namespace kelvo::history {

// The largest full snapshot read whole into memory.
inline constexpr uint64_t kMaxInMemorySnapshotBytes = 1073741824;

struct VersionContentRef {
  std::string snapshot_rel;
  std::optional<std::string> storage_pool_id;
  // The version's contentHash as its record stores it; none: the content is not
  // verified (see the top of this file).
  std::optional<std::string> content_hash;
};

// The hash `ref` is checked against: its content_hash trimmed and in lower case when
// that is 64 hex digits; none otherwise (the content is then unverified).
std::optional<std::string> expected_content_sha256(const VersionContentRef& ref);

// Writes the version's content to `destination` through a temporary file beside it
// (parent folders created; an existing file replaced by rename) and returns its
// length. A content that fails the hash check is "version_content_corrupt", found
// before the rename. On failure no temporary file remains and the destination is
// untouched. With Durability::by_group_sync the file is neither synced before its
// rename nor its folder after: the caller syncs them (or keeps the file from being
// trusted across a crash).
IoResult<uint64_t> materialize_version_to_file(const std::filesystem::path& data_root,
                                               const HistoryStoragePoolsConfig& pools, const VersionContentRef& ref,
                                               const std::filesystem::path& destination,
                                               Durability durability = Durability::now);

// The version's whole content in memory, checked against the hash before it is
// returned ("version_content_corrupt").
IoResult<std::string> materialize_version_in_memory(const std::filesystem::path& data_root,
                                                    const HistoryStoragePoolsConfig& pools,
                                                    const VersionContentRef& ref);

// At most `max_bytes` leading bytes of the version's content; none for a blank
// reference or a stored file whose metadata cannot be read. A delta reads only the
// chunks the prefix needs. When `max_bytes` covers the whole content the bytes are
// checked against the hash ("version_content_corrupt"); a shorter prefix cannot be
// and is returned unverified.
IoResult<std::optional<std::string>> read_local_version_content(const std::filesystem::path& data_root,
                                                                const HistoryStoragePoolsConfig& pools,
                                                                const VersionContentRef& ref, uint64_t max_bytes);

// The SHA-256 (64 lower-case hex digits) of a delta version's whole content, found
// again from its manifest alone: the manifest must verify and every chunk is checked
// against its address as it is read, so the hash is that of the content the version
// was stored with. Read in pieces, never held whole. Fails with "invalid_input" for a
// reference that is not a delta's, and with the codes above ("version_content_unavailable"
// for a damaged or missing manifest or chunk).
IoResult<std::string> delta_content_sha256(const std::filesystem::path& data_root,
                                           const HistoryStoragePoolsConfig& pools, const VersionContentRef& ref);

}  // namespace kelvo::history
