// The store step of a folder sync: one folder's listing merged into the drive's stored
// map in one locked cycle, rewriting only that folder's listing file when nothing else
// changed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "webdav/items/item_record.h"
#include "webdav/multistatus.h"

namespace kelvo::webdav {

// Under the drive's store lock: loads the stored map (none yet: empty), asks
// `container_of` for the id of the folder at `parent_path` in it (none: nothing is
// written), merges `entries` (listing order) in full scope with `default_time` and
// saves. When the merge removed or moved no record, the store and the folder's own
// listing file are written; otherwise the store and every listing. A store that cannot
// be loaded is left as it is and its error returned. Sends nothing.
IoStatus merge_folder_into_store(const std::filesystem::path& data_root, std::string_view drive_id,
                                 std::string_view parent_path,
                                 const std::function<std::optional<std::string>(const ItemMap&)>& container_of,
                                 const std::vector<PropfindEntry>& entries, double default_time);

}  // namespace kelvo::webdav
