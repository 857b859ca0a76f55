// Making every folder on a path known to a drive's item store, listing only the
// parents whose child on the path has no folder record yet.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/io_error.h"
#include "drives/drive_records.h"
#include "webdav/sync/remote_folder_access.h"

namespace kelvo::webdav {

// For each folder of `folder_path` (trimmed of white space and "/"; its segments, empty
// ones skipped) from the top: when the store has no folder record for it, lists its
// parent with webdav_list_folder and merges that listing. Success at once for a drive
// that is not WebDAV or an empty path; a path whose folders are all recorded sends
// nothing. The listings are merged and saved in one locked cycle at the end. Errors:
// the store's load and save, the listings' codes, and
// "webdav_chain_sync_missing_folder" (not found) when a folder on the path is still
// unrecorded (listed as a file, or not at all) after its parent was listed; nothing is
// saved then. Blocks.
IoStatus webdav_chain_sync_missing_folder(const std::filesystem::path& data_root, const Drive& drive,
                                          std::string_view folder_path, const RemoteFolderAccess& access);

}  // namespace kelvo::webdav
