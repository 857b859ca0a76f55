// The depth-limited recursive listing that builds a drive's item map from its mount
// point down: each folder listed once, its children merged (adds and updates only),
// its subfolders listed in turn.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/io_error.h"
#include "webdav/items/item_record.h"
#include "webdav/items/listing_merge.h"
#include "webdav/sync/remote_folder_access.h"
#include "webdav/sync/remote_tree_sync.h"

namespace kelvo::webdav {

// How a bounded crawl went: the folders it listed, and whether it ended early.
struct CrawlOutcome {
  size_t listed_folders = 0;
  bool cut_short = false;  // a folder was left unlisted for the deadline or the record count
  bool stopped = false;    // `stop_requested` answered true
};

// Lists the folder `folder_path` (item id `container_id`, at `depth`; nothing when
// `depth` is over `max_depth`) with webdav_list_folder, merges its children into `map`
// and `index` with `default_time` (nothing is removed), then lists each child folder
// at depth + 1. A folder that cannot be listed writes "[sync] failed to list children
// for <label>: <code>" to standard error and contributes nothing; its siblings go on.
// Before each listing the crawl ends (noted in `outcome`) when `bounds` asks it to
// stop, its deadline has passed or `map` holds `max_records`. Returns the failure of
// `folder_path`'s own listing, so that a caller can tell a mount point that could not
// be listed from an empty one. Blocks.
IoStatus webdav_list_children_recursive(ItemMap& map, ItemPathIndex& index, const RemoteFolderAccess& access,
                                        std::string_view folder_path, std::string_view container_id,
                                        uint32_t depth, uint32_t max_depth, double default_time,
                                        const CrawlBounds& bounds, CrawlOutcome& outcome);

}  // namespace kelvo::webdav
