// What the services that move a version's content out of the local history record in
// its file's history document: the cloud history's upload outcome (a failed upload, or
// a synced one whose local copy then goes) and a storage pool's eviction of an old
// version, with the tests the eviction makes of its target pool. Each document update
// opens the file's history once for writing (history/documents/file_history.h),
// holding its stripe from the load to the last deletion.
#pragma once

#include <optional>
#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/documents/file_key.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_version.h"

namespace kelvo::webdav {

// Sets the upload state of the version `version_id` (byte for byte) to `upload_state`
// trimmed, or removes it when that is blank, and saves. Its failure reason
// (cloudUploadError) becomes `failure_reason` trimmed and cut to 2048 bytes when the
// state is "failed" and the reason is not blank; otherwise it is removed. An id no
// version has succeeds without writing anything. Fails with the load's or the save's
// error.
IoStatus history_set_version_cloud_upload_state(const AppState& state, std::string_view drive_id,
                                                const history::FileKey& key, std::string_view version_id,
                                                std::string_view upload_state, std::string_view failure_reason = {});

// After a successful upload: the version's snapshotRel and thumbRel become empty, its
// cloudVersionId the given id trimmed, cloudUploadState "synced" (an earlier failure
// reason removed), source "cloud",
// storage {type "cloud", tier "hot"}; the document is saved, and only then are its old
// local files removed: whatever no copy of the document names any more goes through
// the orphan removal and the chunk collection of the save, the version's high-quality
// thumbnail and a staged copy through the same checked delete (a plain file whose
// canonical path lies inside its pool or the staging folder; a link is never
// followed). A pool id "external_apfs:..." names no folder here: nothing is deleted
// for it. "invalid_input" for a blank cloud id (nothing read), "version_not_found"
// (kind not_found), or the load's or save's error, in which case no file is deleted.
// Deletion failures are ignored.
IoStatus history_mark_version_cloud_synced(const AppState& state, std::string_view drive_id,
                                           const history::FileKey& key, std::string_view version_id,
                                           std::string_view cloud_version_id);

// Under the file's stripe, on the copy of the document that holds the version: records
// that the version now lies in `target_pool_id` and saves, answering the version as
// saved. None (nothing saved) when no copy holds it, a copy cannot be read, or the
// version may not move: the Live Guard slot, pinned, already in a pool other than
// "primary", without a snapshotRel, or the file's newest (greatest timestampMs, then
// greatest id byte-wise); and when the save fails.
std::optional<history::LocalHistoryVersion> local_history_rewrite_locked(const AppState& state,
                                                                         std::string_view drive_id,
                                                                         const history::FileKey& key,
                                                                         std::string_view version_id,
                                                                         std::string_view target_pool_id,
                                                                         const history::HistoryStoragePoolsConfig& config);

// True when the trimmed id is a configured secondary pool's trimmed poolId; never for
// "", "primary" or an "external_apfs:" id.
bool storage_pool_known_id(const history::HistoryStoragePoolsConfig& config, std::string_view pool_id);

// True when a secondary pool of that trimmed id has a path that is not blank.
bool storage_pool_has_path(const history::HistoryStoragePoolsConfig& config, std::string_view pool_id);

}  // namespace kelvo::webdav
