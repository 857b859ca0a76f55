// Rebuilding the timeline archive from every history document on disk: the archive is
// emptied and each document's versions indexed again, within a time and file budget.
// The activity catalogue is deleted (its parts fill again file by file as documents
// are synced; the rebuild does not fill them).
#pragma once

#include <chrono>
#include <cstdint>

#include "archive/archive_database.h"
#include "base/io_error.h"
#include "base/record_kit/fields.h"
#include "core/app_state.h"

namespace kelvo::archive {

struct ArchiveRebuildBudget {
  std::chrono::milliseconds time = std::chrono::seconds(120);  // on the services' monotonic clock
  uint32_t max_files = 12000;                                  // history documents looked at
};

struct ArchiveRebuildResult {
  uint32_t files_scanned = 0;     // history.json files met (readable or not)
  uint32_t versions_indexed = 0;
  uint32_t annotated_count = 0;   // pinned, a non-blank note, or any tag
  bool partial = false;           // the budget stopped the walk
  uint32_t folders_skipped = 0;   // history or drive folders that could not be listed

  bool operator==(const ArchiveRebuildResult&) const = default;
};

// What the rebuild sends to the pages while it walks: {"filesScanned":n,
// "versionsIndexed":n,"done":false,"afterDamage":bool} after every
// kArchiveRebuildProgressEvery documents, and once more with "done":true when the walk
// ends (also on a failure). "afterDamage" tells a rebuild of a damaged archive
// (archive_repair.h) from one that was asked for.
inline constexpr std::string_view kArchiveRebuildProgressEvent = "archive:rebuild-progress";
inline constexpr uint32_t kArchiveRebuildProgressEvery = 100;
// The archive's meta row that says it does not hold every version: written by a
// rebuild that its budget stopped (and by the replacement of a damaged archive that is
// not rebuilt, archive_repair.h); an archive made afresh has none.
inline constexpr std::string_view kArchiveIncompleteMetaKey = "rebuild_incomplete";

// Deletes the catalogue file (failures ignored), then under the archive lock empties
// the archive and marks it incomplete in one transaction
// (timeline_archive_empty_marked_incomplete; an archive that cannot be emptied in place
// is made afresh, timeline_archive_reset, and marked) and, in one more transaction,
// which takes the mark away when the walk ends within its budget, walks every folder of
// history_local_roots_with_recovery: each drive folder, each file folder in it (links
// are not folders) with a regular "history.json", in the order the file system lists
// them. A document that cannot be read, or whose file name is one of the program's
// own storage paths, counts in files_scanned and indexes nothing; each document's file
// gets its facts (archive_file_facts.h), except a file met in more than one folder,
// whose reads then take its document; a folder that cannot
// be listed is skipped and counted in folders_skipped, the rest is still indexed. Once
// the time budget has passed or max_files documents were met, the walk stops with
// `partial` (what was indexed stays, with the kArchiveIncompleteMetaKey row). A
// rebuild stopped before its walk's transaction commits leaves the archive empty and
// marked incomplete (the program's start rebuilds it: archive_rebuild_at_start). Sends
// the progress events above. Fails with the lock's, the reset's or the connection's
// error, or with a version insert's error (the transaction is rolled back: the archive
// is left empty).
IoResult<ArchiveRebuildResult> archive_catalog_rebuild(const AppState& state, ArchiveRebuildBudget budget = {});

// The same for a caller that has deleted the catalogue file and holds the archive lock
// (archive_repair.h): the reset and the walk, the events' "afterDamage" as given.
IoResult<ArchiveRebuildResult> archive_catalog_rebuild_locked(const AppState& state, ArchiveRebuildBudget budget,
                                                              bool after_damage);

// The archive's meta row of a rebuild that has emptied it and not yet ended its walk:
// written with the emptying, deleted in the walk's transaction.
inline constexpr std::string_view kArchiveRebuildInterruptedMetaKey = "rebuild_interrupted";

// True when the archive holds the row above: a rebuild was stopped (killed) before
// its walk ended. Opens a session of its own (the archive lock).
IoResult<bool> archive_rebuild_was_interrupted(const AppState& state);

// The start-up's finish of such a rebuild: when the row is there, rebuilds the archive
// (archive_catalog_rebuild, its default budget); a line on standard error each time.
void archive_rebuild_finish_interrupted(const AppState& state);

// Empties every table of the archive on `conn` (SQLite's own and the full-text shadow
// tables aside) and writes the kArchiveIncompleteMetaKey row, in one transaction.
IoStatus timeline_archive_empty_marked_incomplete(ArchiveConnection& conn);

// Deletes the catalogue, its parts and an older data root's whole file, under the
// catalogue lock (failures ignored); the archive lock is not held.
void archive_catalog_delete_file(const AppState& state);

}  // namespace kelvo::archive

namespace kelvo::kit {

template <>
struct RecordSpec<archive::ArchiveRebuildResult> {
  using R = archive::ArchiveRebuildResult;
  static constexpr std::string_view name = "ArchiveRebuildResult";
  static constexpr auto fields = std::tuple{
      field("filesScanned", &R::files_scanned),
      field("versionsIndexed", &R::versions_indexed),
      field("annotatedCount", &R::annotated_count),
      field("partial", &R::partial),
      field("foldersSkipped", &R::folders_skipped),
  };
};

}  // namespace kelvo::kit
