// The stable file id of each remote path of a WebDAV drive stored as deltas: what ties
// the successive manifests of one file together on the server. Kept in
// Metadata/delta_file_ids.json, a JSON object from "<drive id>_<remote path without
// leading and trailing '/'>" to a random UUID v4, changed only under the lock
// ".locks/delta_file_ids.json.lock" (innermost: nothing is taken while it is held).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"

namespace kelvo::webdav {

inline constexpr std::string_view kDeltaFileIdsRel = "Metadata/delta_file_ids.json";
inline constexpr uint64_t kDeltaFileIdsMaxBytes = 33554432;
inline constexpr size_t kDeltaFileIdsMaxEntries = 100000;
inline constexpr size_t kDeltaFileIdKeyMaxBytes = 270337;  // 8192 drive id + "_" + 262144 path
inline constexpr size_t kDeltaFileIdMaxBytes = 256;

// The map as it is kept: key to file id.
using DeltaFileIds = std::map<std::string, std::string>;

// The map's key of a drive's remote path: drive id, "_", the path without its leading
// and trailing "/" (so "/A/b.psd" and "A/b.psd/" share one key).
std::string delta_file_id_key(std::string_view drive_id, std::string_view remote_path);

// The load rules applied to a map as read: entries whose key is not 1..270337 bytes,
// or whose id is not a UUID v4 (an id becomes part of remote paths), are dropped; of
// more than 100000 entries, the 100000 with the smallest keys in byte order are kept.
void apply_delta_file_id_limits(DeltaFileIds& ids);

// The map's bytes: pretty JSON, keys in byte order.
std::string delta_file_ids_json(const DeltaFileIds& ids);

// The map as stored (load rules applied). A missing file is an empty map. A file over
// 32 MiB, one that is not a regular file or does not parse as a map of texts is moved
// aside ("<name>.oversized.<pid>.<ms>" or ".corrupt.") with a line on standard error,
// and the map starts empty; its entries stay in the file moved aside. A file that can
// be neither read nor moved aside fails with its error, so nothing ever replaces it.
// The caller holds the lock (or only reads).
IoResult<DeltaFileIds> load_delta_file_ids(const AppState& state);

// The file id of `key`, under the map's lock: the stored one, or a new UUID v4 added
// and the map written atomically. None (nothing written) when the key is new and the
// map is full (100000 entries) or would outgrow 32 MiB: the file is then not stored as
// a delta. Fails with the lock's, the load's or the write's error.
IoResult<std::optional<std::string>> delta_file_id_for(const AppState& state, std::string_view key);

}  // namespace kelvo::webdav
