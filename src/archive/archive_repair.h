// A damaged timeline archive: found by the operation that meets it, set aside, rebuilt
// from the history documents and said; and whether the archive holds every version.
//
// The archive is derived from the history documents, so a database file that SQLite
// finds damaged (SQLITE_CORRUPT, SQLITE_NOTADB: sqlite_error_is_damage) is never read
// around. The operation that meets the damage (with_archive_repair) ends its session,
// then timeline_archive_repair_damage sets the file aside ("<name>.corrupt.<pid>.<ms>",
// kept, never deleted), rebuilds the archive under the archive lock
// (archive_catalog_rebuild_locked, its progress events with "afterDamage": true),
// appends the activity entry kArchiveRebuiltAfterDamageActivity, sends
// "history:timeline-changed", and the operation runs once more on the new archive.
//
// Once, not in a loop: the repair acts only while the archive file is still the one the
// operation met (its device and inode; a file set aside keeps its inode, so a new file
// never has it), so operations that met the same damage at once rebuild it once; the
// operation runs again once, whatever its second outcome; and a file that a repair of
// this process made and that is found damaged again is only replaced by an empty
// archive marked incomplete (no second rebuild; a line on standard error), until an
// asked-for rebuild (archive_catalog_rebuild) fills it.
//
// Locks: called with no archive lock held (the operation's session has ended); takes
// the catalogue lock (to delete the catalogue), releases it, then the archive lock;
// the activity log's lock after the archive lock is released. A caller may hold the
// I/O lock, the history index lock and one file's stripe (a sync after a history
// write): the rebuild reads the documents without their stripes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "archive/archive_database.h"
#include "archive/sqlite_statement.h"
#include "base/io_error.h"
#include "core/app_state.h"

namespace kelvo::archive {

// The activity entry of a repair. meta: "filesScanned", "versionsIndexed" (what the
// rebuild indexed), "rebuilt" (false when the rebuild failed or was not run again),
// "partial" (the archive does not hold every version), "keptAs" (the file name the
// damaged archive was kept under), "error" (SQLite's text of the damage).
inline constexpr std::string_view kArchiveRebuiltAfterDamageActivity = "archive.rebuilt_after_damage";

// Which file the archive is: its device and inode.
struct ArchiveFileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const ArchiveFileIdentity&) const = default;
};

// The identity of the archive file of `state`'s data root; none when there is none.
std::optional<ArchiveFileIdentity> timeline_archive_file_identity(const AppState& state);

// Repairs the archive after `damage` was met in the file `seen` (as above). True when
// the archive file is no longer that file (set aside and rebuilt or replaced here, or
// by another operation meanwhile), so the operation may run once more; false when
// nothing could be done (the lock, the move aside), the file then left as it was.
bool timeline_archive_repair_damage(const AppState& state, const std::optional<ArchiveFileIdentity>& seen,
                                    const IoError& damage);

// Runs `operation` (which opens and ends its own archive session; its result an
// IoResult or IoStatus); when it fails with a damaged archive, repairs it and runs it
// once more, returning that second outcome. Other failures are returned as they are.
template <class Operation>
auto with_archive_repair(const AppState& state, Operation&& operation) -> decltype(operation()) {
  const std::optional<ArchiveFileIdentity> seen = timeline_archive_file_identity(state);
  auto first = operation();
  if (first.ok() || !sqlite_error_is_damage(first.error())) return first;
  if (!timeline_archive_repair_damage(state, seen, first.error())) return first;
  return operation();
}

// Writes the kArchiveIncompleteMetaKey row (catalog_rebuild.h) on `conn`.
IoStatus timeline_archive_mark_incomplete(ArchiveConnection& conn);

// Deletes that row on `conn` (a rebuild that indexed every document).
IoStatus timeline_archive_clear_incomplete(ArchiveConnection& conn);

// True when the archive is known not to hold every version (the row above); reads it
// in a session of its own, repairing a damaged archive first (with_archive_repair).
IoResult<bool> timeline_archive_is_incomplete(const AppState& state);
// The same row read on an open connection (the caller's session, no repair): the
// statement's error.
IoResult<bool> timeline_archive_read_incomplete(ArchiveConnection& conn);

}  // namespace kelvo::archive
