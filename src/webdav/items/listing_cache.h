// The listing cache of a WebDAV drive: one file per remote folder,
// Metadata/Listings/<driveId>/<containerId>.json, holding the folder's children from
// the item store as a JSON array of ItemRecords in listing order. The files are
// derived from the store: every save of a changed store rewrites them all and deletes
// the stale ones. Container ids become file names only in their generated forms
// (is_listing_container_id); records under another parent id keep their place in the
// store but get no listing file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "webdav/items/item_record.h"

namespace kelvo::webdav {

// Listing order: folders first, then by the Unicode lower-case form of the names
// (byte-wise), then by the names' bytes. `a` before `b`.
bool listing_sort_order(const ItemRecord& a, const ItemRecord& b);

// Saves `map` whole as the drive's store (paths canonical) and regenerates every
// listing file of the drive, under the drive's store lock. When the store cache
// already holds exactly this map, nothing is written at all. Returns the first
// failure of the store write, the listing folder's creation, a listing write, or the
// listing of the folder; a failed deletion of a stale file is no failure. A drive id
// not of the generated form is "invalid_drive_id".
IoStatus webdav_write_listing(const std::filesystem::path& data_root, std::string_view drive_id, const ItemMap& map);

// Writes the listing file of `container_id` alone, from `map` (the store file and the
// other listings untouched). The caller holds the drive's store lock. A container id
// not of a generated form is "invalid_input".
IoStatus webdav_write_folder_listing(const std::filesystem::path& data_root, std::string_view drive_id,
                                     std::string_view container_id, const ItemMap& map);

// Empties the drive's store and listings (webdav_write_listing of an empty map).
IoStatus webdav_listing_cache_reset(const std::filesystem::path& data_root, std::string_view drive_id);

// Sets the etag of one stored item (none: null) and saves the store; an item id that
// is not stored writes nothing. A store that cannot be loaded is left as it is and its
// error returned.
IoStatus items_store_update_one(const std::filesystem::path& data_root, std::string_view drive_id,
                                std::string_view item_id, std::optional<std::string> etag);

namespace detail {

// webdav_write_listing for a caller that holds the drive's store lock.
IoStatus webdav_write_listing_locked(const std::filesystem::path& data_root, std::string_view drive_id,
                                     const ItemMap& map);

// Saves `map` as the drive's store and writes the listing of `container_id` alone, for
// a caller that holds the drive's store lock and changed no other folder's children.
IoStatus items_store_save_with_folder_listing_locked(const std::filesystem::path& data_root,
                                                     std::string_view drive_id, std::string_view container_id,
                                                     const ItemMap& map);

}  // namespace detail

}  // namespace kelvo::webdav
