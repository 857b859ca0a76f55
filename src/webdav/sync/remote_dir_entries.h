// The entries of a synced folder as the directory commands show them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webdav/multistatus.h"
#include "webdav/sync/remote_tree_sync.h"

namespace kelvo::webdav {

// One RemoteDirEntry for each kept (key, entry) of a deduplicated listing of the
// folder `folder_path` (trimmed, "" for the mount point) whose key does not begin with
// ".": the key as name, the key alone or folder_path + "/" + key as path. In the
// listing's order.
std::vector<RemoteDirEntry> remote_dir_entries(const std::vector<std::pair<std::string, PropfindEntry>>& kept,
                                               std::string_view folder_path);

// Sorts stably: folders first, then by the Unicode lower-case names compared byte-wise.
void sort_remote_dir_entries(std::vector<RemoteDirEntry>& entries);

}  // namespace kelvo::webdav
