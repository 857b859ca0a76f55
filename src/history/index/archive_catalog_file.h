// The archive activity catalogue's files under the data root: the catalogue is kept in
// parts, one small file per tracked file (Metadata/archive_activity_catalog/<hh>/<key
// hash>.json), each an ArchiveActivityCatalog holding only the entries of the files
// that share its name, so a sync of one file reads and writes that file's part alone.
// An older data root holds the whole catalogue in one file,
// Metadata/archive_activity_catalog.json; it is still read, and the first sync splits it
// into parts (archive/activity_catalog.h).
//
// A part of at least kArchiveCatalogJournalMinStubs stubs is followed by a journal
// beside it (<part>.journal): its first line names the part's file (its length and
// SipHash-1-3, and the file's inode and times), and each line after it is one sync's
// change (ArchiveCatalogPartChange), so a sync of a long history's file appends a line
// instead of writing every stub again. The part read is the file with every line of a
// journal that names it applied in order; a journal that names another file (one
// written whole since, by this build or an older one) is ignored whole, a line without
// its end or that does not read as a change is skipped, and nothing is appended after
// such a line (the part is written whole instead, which starts the journal afresh).
// Past a quarter of the part (at least 1 MiB) the part is written whole too. An older
// build reads the part without its journal (a part it then writes whole makes the
// journal name another file).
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

// The fewest stubs a part holds for its syncs to go to a journal.
inline constexpr size_t kArchiveCatalogJournalMinStubs = 1000;
// A journal may always grow to this many bytes, whatever its part's size (1 MiB).
inline constexpr uint64_t kArchiveCatalogJournalMinBudget = 1048576;

using SharedArchiveActivityCatalog = std::shared_ptr<const ArchiveActivityCatalog>;

// The journal beside the part at the absolute `part`: its name with ".journal" added.
std::filesystem::path archive_catalog_journal_path(const std::filesystem::path& part);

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

// The file at `rel` as load_archive_catalog_file reads it, as a catalogue of the
// caller's own to change: the kept snapshot itself when no one else holds it (taken
// out of the kept ones, so no later load is handed it), else a copy. The caller holds
// the catalogue lock.
IoResult<std::shared_ptr<ArchiveActivityCatalog>> load_archive_catalog_file_to_change(
    const std::filesystem::path& data_root, std::string_view rel);

// Writes `catalog` whole and atomically (pretty JSON) at `rel`, then keeps it as the
// snapshot later loads return while the file stays as written; a part of at least
// kArchiveCatalogJournalMinStubs stubs gets a journal naming the file written, any other
// loses its journal. On a failed write the file and the snapshot stay as they were. The
// caller holds the catalogue lock. With Durability::by_group_sync the write is left to
// the caller's group sync.
IoStatus save_archive_catalog_file(const std::filesystem::path& data_root, std::string_view rel,
                                   SharedArchiveActivityCatalog catalog, Durability durability = Durability::now);

// Saves `catalog`, the part at `rel` as last loaded or saved with `change` applied:
// the change is appended to the part's journal when it can go there (see the top),
// else the part is written whole (save_archive_catalog_file). Either way `catalog` is
// then the snapshot later loads return. Fails with the append's or the write's
// failure, the journal cut back to where it was.
IoStatus save_archive_catalog_file_change(const std::filesystem::path& data_root, std::string_view rel,
                                          std::shared_ptr<ArchiveActivityCatalog> catalog,
                                          const ArchiveCatalogPartChange& change,
                                          Durability durability = Durability::now);

// Appends `change` to the journal of the part at `rel` without loading the part, for a
// caller that knows the part by other means (archive/catalog_part_summary.h): true when
// the line was appended; false, nothing written, when it cannot go there (no journal,
// one that names another file, a last line not whole, its budget passed); the caller
// then syncs the part as loaded. The kept snapshot of the part is forgotten either way.
// Fails with the append's or the sync's failure, the journal cut back to where it was.
// The caller holds the catalogue lock.
IoResult<bool> archive_catalog_append_change_only(const std::filesystem::path& data_root, std::string_view rel,
                                                  const ArchiveCatalogPartChange& change,
                                                  Durability durability = Durability::now);

// Removes the file at `rel` and its journal (none there is fine) and forgets its snapshot. The caller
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
