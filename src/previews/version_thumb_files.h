// Writing a version's thumbnail file, and the thumbnail path of a version that waits
// in the staged pool for the cloud upload (the local paths are
// history/versions/version_paths.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/documents/file_history.h"
#include "history/location/storage_pools_config.h"

namespace kelvo::previews {

// "Metadata/cloud_upload_staging/<drive segment>/<file segment>/<version segment>.thumb.png",
// the same segments as the local history folder; no composite name for psd and psb.
std::string staged_version_thumb_rel_path(std::string_view drive_id, std::string_view file_name,
                                          std::string_view version_id);

// True when `rel`, trimmed, begins with "Metadata/cloud_upload_staging".
bool is_staged_rel_path(std::string_view rel);

// Writes `png` as the thumbnail that `rel` names: a staged path under the data root,
// any other in the root of the pool `pool_id` (none: the history root). The bytes go
// to a fresh file in "tmp/thumb_write" of that root (of the data root for a staged
// path) and are renamed over the target, so a reader sees the old or the new picture.
// Errors: "invalid_path" for a path history_rel_to_abs refuses, and the first failure
// to create a folder, write or rename. Takes no lock.
IoStatus write_version_thumb(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                             std::string_view png, std::string_view rel, const std::optional<std::string>& pool_id);

// The version that stands for the Live Guard slot, and its one (high-quality) thumbnail.
inline constexpr std::string_view kLiveGuardSlotVersionId = "live_guard_slot";
inline constexpr std::string_view kLiveGuardSlotThumbRel = "History/live_guard/current.thumb.hq.png";

// The high-quality thumbnail path of a version whose content lies at `snapshot_rel`:
// the staged normal path with ".thumb.png" made ".thumb.hq.png" for a staged version,
// else history::version_thumb_hq_rel_path.
std::string version_thumb_hq_rel_path_for(std::string_view drive_id, std::string_view file_name,
                                          std::string_view version_id, std::string_view snapshot_rel);

// Writes `png` as the version's high-quality thumbnail (the Live Guard slot's fixed
// path, in the history root, for kLiveGuardSlotVersionId). Nothing for empty bytes;
// a failure is dropped.
void write_version_thumb_hq(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                            std::string_view drive_id, std::string_view file_name, std::string_view version_id,
                            std::string_view png, const std::optional<std::string>& pool_id,
                            std::string_view snapshot_rel);

// Writes `png` as the normal thumbnail of the version `version_id` of the file
// `history` holds (the staged path for a staged version) and, when its document holds
// the version with an empty thumbRel, records the path there (saved by the handle's
// commit, which re-indexes the version in the timeline archive). The relative path,
// also when thumbRel was already set and left; none for empty bytes, the Live Guard
// slot, a failed write or a version the document does not hold.
std::optional<std::string> attach_preview_as_thumb(const AppState& state,
                                                   const history::HistoryStoragePoolsConfig& pools,
                                                   history::FileHistory& history, std::string_view version_id,
                                                   std::string_view png, const std::optional<std::string>& pool_id,
                                                   std::string_view snapshot_rel);

// The same as one write of the file's history: the thumbnail is written, then the
// history is opened for write (the file's lock stripe: the caller holds none), the
// path recorded and committed, reading the document once. None besides when the
// history cannot be opened or has no document; a save failure is dropped.
std::optional<std::string> attach_preview_as_thumb(const AppState& state,
                                                   const history::HistoryStoragePoolsConfig& pools,
                                                   std::string_view drive_id, std::string_view file_name,
                                                   std::string_view version_id, std::string_view png,
                                                   const std::optional<std::string>& pool_id,
                                                   std::string_view snapshot_rel);

}  // namespace kelvo::previews
