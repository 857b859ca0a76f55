// Finding the remote folder of a known folder item: its stored path, or the path its
// parent chain spells, and the other path to try when the first lists nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "webdav/items/item_record.h"

namespace kelvo::webdav {

// Where to list a folder item.
struct FolderTarget {
  std::string path;                       // canonical ("/a/b"), "" for the root container
  std::vector<std::string> alternatives;  // paths to try when `path` lists nothing
};

// The path the names of `item_id` and its ancestors spell, "/a/b/c", following
// parentId links at most 512 steps (what was collected when they run out); "" for the
// root container id and when the chain breaks (an id the map lacks).
std::string item_path_from_parents(const ItemMap& map, std::string_view item_id);

// The folder target of `item_id`: the root container's is "" with no alternative. A
// stored path is used in its canonical form, with the parent chain's path (trimmed of
// "/") as the alternative when that is not empty and differs; without a stored path
// the parent chain's path is used. Errors: "item_not_found" (not found) for an id the
// map lacks and for a folder whose path comes out empty (a broken chain, which would
// otherwise stand for the mount point); "not_directory" (invalid input) for a file.
IoResult<FolderTarget> item_lookup(const ItemMap& map, std::string_view item_id);

}  // namespace kelvo::webdav
