// Finding a queue entry's item and its path on the server, relative to the drive's
// folder: in the drive's item store first, then in its cached folder listings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/io_error.h"
#include "cloud_files/queue_entry.h"
#include "webdav/items/item_record.h"

namespace kelvo::cloud_files {

inline constexpr uint64_t kListingFileMaxBytes = 16777216;  // 16 MiB
inline constexpr size_t kListingFileMaxRecords = 100000;
// The parent walk of a record without a path stops after this many names.
inline constexpr size_t kParentWalkMaxLevels = 64;

struct FoundItem {
  webdav::ItemRecord record;
  std::string path;  // "/"-separated, without leading "/", never empty
};

// The item of `entry` (its domainId and itemId). From the item store: a folder is
// "is_directory"; a stored path is used without its leading "/" ("empty_path" when
// nothing is left); without one, the names of the item and its parents up to the root
// (a chain that breaks ends there; a repeated id or more than 64 levels is
// "empty_path"). Not in the store: the first listing file (".json" as written, a
// regular file up to 16 MiB, its first 100 000 records, each clamped) whose record of
// the item is a file with a path; none, or any failure there, is
// "item_not_in_items". The store's own errors ("items_not_found" without a store
// file) are returned unchanged.
IoResult<FoundItem> queue_listing_lookup(const std::filesystem::path& data_root, const QueueEntry& entry);

}  // namespace kelvo::cloud_files
