// A version's bytes for reading its content (comparisons, adapter hints, the parent
// content of a new delta version), from wherever they can be had, never failing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/location/storage_pools_config.h"
#include "history/location/version_content_pool.h"

namespace kelvo::history {

// The content of the version stored at `location` (as resolve_version_snapshot gives
// it): the full snapshot, or the delta rebuilt from its manifest and chunks, from its
// pool or the cloud-upload staging area, at most its first `cap` bytes. A read that
// covers the whole content is checked against the location's content hash (a prefix
// cannot be); content that fails the check counts as content that cannot be read.
// Without a stored path, or when the local content cannot be read, the cloud version
// `cloud_version_id` (when not blank) is downloaded instead, and a download larger
// than `cap` yields nothing. Empty when no source yields the content. Never fails.
std::string version_read_content(const AppState& state, const VersionSnapshotRef& location,
                                 const std::optional<std::string>& cloud_version_id, uint64_t cap,
                                 const HistoryStoragePoolsConfig& config);

// The same for a reader that must not take damaged content for none (a comparison):
// when the stored content exists but cannot be produced (a delta's damaged chunk or
// manifest, "version_content_unavailable") or fails its hash check
// ("version_content_corrupt", version_content.h), and the cloud version gives nothing
// in its place, that failure is the result instead of an empty text.
IoResult<std::string> version_read_content_checked(const AppState& state, const VersionSnapshotRef& location,
                                                   const std::optional<std::string>& cloud_version_id, uint64_t cap,
                                                   const HistoryStoragePoolsConfig& config);

}  // namespace kelvo::history
