// Three read helpers over a file's history that the thumbnails and previews share:
// the file a stored relative path names, a file's history that never fails to load,
// and a file's newest version. They take no lock and change nothing; the history is
// opened for read (file_history.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"

namespace kelvo::previews {

// The absolute file of a stored relative path (snapshotRel, thumbRel and the like). A
// path that, after leading white space, begins "Metadata/cloud_upload_staging" lives
// under `data_root` whatever `pool_id` says (trimmed at both ends first); any other
// lives under the root of pool `pool_id` (none: the history root), a leading "History/"
// dropped. Stored paths can come from a server-backed root, so a rest that is rooted
// ("/x", "\x"), drive-prefixed ("C:x"), empty or holds a ".." component is refused
// with kind invalid_input, "invalid_path", and never mapped to a root. Touches no file.
IoResult<std::filesystem::path> resolve_history_rel_path(const std::filesystem::path& data_root,
                                                         const history::HistoryStoragePoolsConfig& pools,
                                                         std::string_view rel,
                                                         const std::optional<std::string>& pool_id);

// The file's history document, or, when there is none or it cannot be read, a new
// one (v 1, the given drive and file, active branch "main", nothing else). Reads the
// document once; writes nothing.
history::LocalHistory open_file_history(const AppState& state, std::string_view drive_id,
                                        std::string_view file_name);

// A copy of the version of `doc` with the greatest timestampMs (the later-listed one
// of equals); none without versions.
std::optional<history::LocalHistoryVersion> latest_history_version(const history::LocalHistory& doc);

// The same for the file's history, read once; none without a readable document.
std::optional<history::LocalHistoryVersion> latest_history_version(const AppState& state, std::string_view drive_id,
                                                                   std::string_view file_name);

}  // namespace kelvo::previews
