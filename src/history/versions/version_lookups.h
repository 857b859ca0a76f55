// Small lookups many history operations share: whether a drive is a WebDAV drive, a
// version's time, and a version's stored file references.
#pragma once

#include <span>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/result.h"
#include "history/location/version_content_pool.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// The number of newest versions, newest first by timestampMs (stable: equal times keep
// their list order), whose snapshotRel ends with ".manifest.json" (a delta chain's
// length); saturates at the largest u32.
uint32_t delta_chain_length(std::span<const LocalHistoryVersion> versions);
// The same for a list its caller knows is newest first (its order is not checked).
uint32_t delta_chain_length_newest_first(std::span<const LocalHistoryVersion> versions);

// True when the drive registry loads and a drive whose id equals `drive_id` byte for
// byte has the type "webdav" (ASCII case ignored); false otherwise, also when the
// registry cannot be read.
bool drive_is_webdav(const std::filesystem::path& data_root, std::string_view drive_id);

// The timestampMs of the version `version_id` (exact) of the file: taken from the
// first copy of its history document (document_copies.h) that holds the version; none
// when no copy does. Fails only when the history index cannot be made ready (the
// failure's message is the error).
IoResult<std::optional<uint64_t>> history_version_timestamp(const std::filesystem::path& data_root,
                                                            std::string_view drive_id, std::string_view file_name,
                                                            std::string_view version_id);

// The stored references of the first version whose id equals `version_id` exactly: its
// snapshotRel and thumbRel, its cloud version id (absent when blank), its pool id and
// its contentHash as stored; "version_not_found" when no version has the id.
Result<VersionSnapshotRef> version_snapshot_ref(std::span<const LocalHistoryVersion> versions,
                                                std::string_view version_id);

// version_snapshot_ref of `doc`, completed from the storage pools
// (locate_version_content_pool with the pools setting as saved). The Live Guard slot's
// pseudo-version id "live_guard_slot" is "version_not_found" whatever the document
// holds.
Result<VersionSnapshotRef> resolve_version_snapshot(const std::filesystem::path& data_root, const LocalHistory& doc,
                                                    std::string_view drive_id, std::string_view file_name,
                                                    std::string_view version_id);

// resolve_version_snapshot for the version `v`, which the caller found as the first of
// its id in the document: the same answer without a walk of the list.
Result<VersionSnapshotRef> resolve_snapshot_of_version(const std::filesystem::path& data_root,
                                                       std::string_view drive_id, std::string_view file_name,
                                                       const LocalHistoryVersion& v);

}  // namespace kelvo::history
