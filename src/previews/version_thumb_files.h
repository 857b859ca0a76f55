// Writing a version's thumbnail file, and the thumbnail path of a version that waits
// in the staged pool for the cloud upload (the local paths are history/version_paths.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"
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

}  // namespace kelvo::previews
