// The archive activity catalogue's file, Metadata/archive_activity_catalog.json under
// the data root: loading it as a shared read-only snapshot, and writing it whole.
//
// The last catalogue loaded or written is kept for the process, with the file's path,
// size, modification time and identity (device, inode) as they were; a load that finds
// the file unchanged hands back that snapshot without reading it. A snapshot is never
// changed in place: whoever changes the catalogue copies it, writes the copy with
// save_archive_activity_catalog, and holds the timeline archive's catalogue lock for
// that whole cycle. Loading takes no lock but the cache's own (held only to compare
// or fill it); the atomic writer lets a load see the old or the new file whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/io_error.h"
#include "history/records/archive_activity_catalog.h"

namespace kelvo::history {

inline constexpr std::string_view kArchiveActivityCatalogRel = "Metadata/archive_activity_catalog.json";
// Larger files are moved aside unread.
inline constexpr uint64_t kArchiveActivityCatalogMaxBytes = 268435456;

using SharedArchiveActivityCatalog = std::shared_ptr<const ArchiveActivityCatalog>;

// The current catalogue. No file: a new empty one (v 1). A file that does not read as
// one catalogue is moved aside ("<name>.corrupt.<pid>.<ms>"), a file over
// kArchiveActivityCatalogMaxBytes too ("….oversized.…", unread), each with one line on
// standard error, and the result is a new empty catalogue, so the next write starts
// afresh without losing the old bytes. A v of 0 reads as 1. Fails only when the file
// exists but cannot be examined or read (the I/O error; "not_a_regular_file" for a
// FIFO, device, socket or link in its place), or when a bad file cannot be moved
// aside ("archive_activity_catalog_too_large", or "invalid_json", kind invalid_data):
// it is then left where it is and nothing may write over it.
IoResult<SharedArchiveActivityCatalog> load_archive_activity_catalog(const std::filesystem::path& data_root);

// Writes `catalog` whole and atomically (pretty JSON), then keeps it as the snapshot
// later loads return while the file stays as written. On a failed write the file and
// the snapshot stay as they were. The caller holds the catalogue lock.
IoStatus save_archive_activity_catalog(const std::filesystem::path& data_root,
                                       SharedArchiveActivityCatalog catalog);

}  // namespace kelvo::history
