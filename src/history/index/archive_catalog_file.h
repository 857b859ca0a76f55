// The archive activity catalogue's files under the data root: the catalogue is kept in
// parts, one small file per tracked file (Metadata/archive_activity_catalog/<hh>/<key
// hash>.json), each an ArchiveActivityCatalog holding only the entries of the files
// that share its name, so a sync of one file reads and writes that file's part alone.
// An older data root holds the whole catalogue in one file,
// Metadata/archive_activity_catalog.json; it is still read, and the first sync splits it
// into parts (archive/activity_catalog.h).
//
// Loading a file gives a shared read-only snapshot. The last few files loaded or
// written (at most kArchiveCatalogCacheMaxBytes of memory in all) are kept for the process, each with its path, size, modification time and
// identity (device, inode) as they were; a load that finds the file unchanged hands
// back that snapshot without reading it. A snapshot is never changed in place: whoever
// changes a part copies it, writes the copy with save_archive_catalog_file, and holds
// the timeline archive's catalogue lock for that whole cycle. Loading takes no lock but
// the cache's own (held only to compare or fill it); the atomic writer lets a load see
// the old or the new file whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/io_error.h"
#include "history/records/archive_activity_catalog.h"

namespace kelvo::history {

// The whole catalogue of an older data root.
inline constexpr std::string_view kArchiveActivityCatalogRel = "Metadata/archive_activity_catalog.json";
// The folder of the catalogue's parts.
inline constexpr std::string_view kArchiveActivityCatalogPartsRel = "Metadata/archive_activity_catalog";
// Larger files are moved aside unread.
inline constexpr uint64_t kArchiveActivityCatalogMaxBytes = 268435456;

// The memory the kept snapshots may hold (kit::memory_bytes); a larger one is not kept.
inline constexpr size_t kArchiveCatalogCacheMaxBytes = size_t{16} << 20;

using SharedArchiveActivityCatalog = std::shared_ptr<const ArchiveActivityCatalog>;

// The data-root path of the part that holds a file's entries: the SipHash of the
// drive id's and the file name's file-name keys (file_key.h) in 16 hex digits, under a
// folder named by its first two. Every spelling of one file's name gives the same part.
std::string archive_catalog_part_rel(std::string_view drive_id, std::string_view file_name);

// The catalogue file at `rel` (the whole file or a part). No file: a new empty
// catalogue (v 1). A file that does not read as one catalogue is moved aside
// ("<name>.corrupt.<pid>.<ms>"), a file over kArchiveActivityCatalogMaxBytes too
// ("….oversized.…", unread), each with one line on standard error, and the result is a
// new empty catalogue, so the next write starts afresh without losing the old bytes. A
// v of 0 reads as 1. Fails only when the file exists but cannot be examined or read
// (the I/O error; "not_a_regular_file" for a FIFO, device, socket or link in its
// place), or when a bad file cannot be moved aside ("archive_activity_catalog_too_large",
// or "invalid_json", kind invalid_data): it is then left where it is and nothing may
// write over it.
IoResult<SharedArchiveActivityCatalog> load_archive_catalog_file(const std::filesystem::path& data_root,
                                                                 std::string_view rel);

// Writes `catalog` whole and atomically (pretty JSON) at `rel`, then keeps it as the
// snapshot later loads return while the file stays as written. On a failed write the
// file and the snapshot stay as they were. The caller holds the catalogue lock. With
// Durability::by_group_sync the write is left to the caller's group sync.
IoStatus save_archive_catalog_file(const std::filesystem::path& data_root, std::string_view rel,
                                   SharedArchiveActivityCatalog catalog, Durability durability = Durability::now);

// Removes the file at `rel` (none there is fine) and forgets its snapshot. The caller
// holds the catalogue lock.
IoStatus remove_archive_catalog_file(const std::filesystem::path& data_root, std::string_view rel);

// Whether the whole catalogue of an older data root is still there (any entry at its
// path, even one that is not a regular file). Never fails: an entry that cannot be
// examined counts as there.
bool archive_catalog_whole_file_present(const std::filesystem::path& data_root);

// The whole catalogue file of an older data root (load_archive_catalog_file at
// kArchiveActivityCatalogRel).
IoResult<SharedArchiveActivityCatalog> load_archive_activity_catalog(const std::filesystem::path& data_root);

// Drops every kept snapshot (the next load of each file reads it). Snapshots handed out
// stay valid with their holders.
void archive_catalog_cache_drop();

// The memory the kept snapshots hold now.
size_t archive_catalog_cache_bytes();

}  // namespace kelvo::history
