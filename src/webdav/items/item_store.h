// The item store of a WebDAV drive: Metadata/Items/<driveId>.json under the data root,
// one JSON object of ItemRecords keyed by item id, and a process-wide cache of the
// stores loaded or saved, reused while a file's length and modification time stay, of
// at most kItemStoreCacheMaxBytes (kit::memory_bytes of the maps; the least recently
// used go first, a larger store is read each time).
//
// Every load returns the caller's own copy of the map. Stores are capped at 500 000
// records (the smallest item ids are kept) and at 512 MiB on disk.
//
// A drive's store and listing files are guarded by the drive's item-store lock
// (item_store_lock.h): the loads by drive id take it for the read, and a change goes
// through items_store_modify, which holds it from the load to the save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/io_error.h"
#include "webdav/items/item_record.h"

namespace kelvo::webdav {

inline constexpr size_t kItemStoreMaxRecords = 500000;
inline constexpr uint64_t kItemStoreSoftLimitBytes = 33554432;  // logged above this
inline constexpr uint64_t kItemStoreHardLimitBytes = 536870912;  // refused above this
inline constexpr size_t kItemStoreCacheMaxBytes = size_t{32} << 20;

// "<data root>/Metadata/Items/<driveId>.json". A drive id not of the generated form
// (is_generated_drive_id) is "invalid_drive_id" (kind invalid_input).
IoResult<std::filesystem::path> items_store_path(const std::filesystem::path& data_root,
                                                 std::string_view drive_id);

// Loads the store file at `store_file` (from the cache when its length and time are
// unchanged). Errors: the file system's (not found included); "invalid_items" for
// anything but a regular file (a link too) or a document that is not a store;
// "file_too_large" above 512 MiB. Takes no store lock: callers by drive id use the
// functions below.
IoResult<ItemMap> items_store_load(const std::filesystem::path& store_file);

// The drive's store under its lock; an empty map when there is no store file yet.
// Any other failure is returned (and must not be taken for an empty store).
IoResult<ItemMap> items_store_load_domain(const std::filesystem::path& data_root, std::string_view drive_id);

// As items_store_load_domain, but no store file is "items_not_found" (kind not_found).
IoResult<ItemMap> items_store_load_for(const std::filesystem::path& data_root, std::string_view drive_id);

// The read-modify-write cycle of a drive's store: under the drive's lock, loads the
// store (none yet: an empty map), runs `change` on it and, when it answers true, saves
// the result with its listings (webdav_write_listing; nothing is written when the map
// is unchanged). When the store cannot be loaded, or `change` fails, that error is
// returned and nothing is written. `change` must not take the lock again (it is
// innermost) and should not wait on the network: fetch first, then modify.
IoStatus items_store_modify(const std::filesystem::path& data_root, std::string_view drive_id,
                            const std::function<IoResult<bool>(ItemMap&)>& change);

// Drops every cached store (the next load of each reads its file).
void items_store_cache_drop();

// The memory the cached stores hold now.
size_t items_store_cache_bytes();

namespace detail {

// items_store_load_domain without taking the lock (for cycles that hold it).
IoResult<ItemMap> items_store_load_domain_locked(const std::filesystem::path& store_file);

// True when the cache holds exactly `map` for `store_file` (the save's no-change test).
bool items_store_cache_holds(const std::filesystem::path& store_file, const ItemMap& map);

// Records `map` as the content of `store_file` as it is on disk now; a file whose
// metadata cannot be read leaves the cache as it was.
void items_store_cache_put(const std::filesystem::path& store_file, const ItemMap& map);

}  // namespace detail

}  // namespace kelvo::webdav
