// The archive activity catalogue's upkeep: filing a file's versions into the
// catalogue's per-period counts, day files, annotated rows and version stubs
// (history/records/archive_activity_catalog.h), one file at a time as its history
// document is written. The catalogue is kept in parts, one per file name
// (history/index/archive_catalog_file.h), so a sync reads and writes only the parts of
// its files, whatever the size of the whole history.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/records/archive_activity_catalog.h"
#include "history/hooks/archive_hooks.h"
#include "history/records/local_history_document.h"

namespace kelvo::archive {

enum class CatalogDirection { add, remove };

// The longest note preview of an annotated row, in bytes.
inline constexpr size_t kCatalogNotePreviewBytes = 80;

// The catalogue's annotation rule: pinned, a non-blank note, or at least one
// non-blank tag (a tag of white space alone does not count).
bool archive_catalog_version_annotated(const history::LocalHistoryVersion& version);

// The content hash a version's stub keeps: the version's, in lower case; empty without one.
std::string archive_catalog_stub_content_hash(const history::LocalHistoryVersion& version);

// Adds one version to a period's entry (created with zeros when missing; min and max
// widened, or set by the first version; both counters saturate), or removes it (no
// entry: nothing; counters lowered, the annotated one floored at 0; an entry that
// counts no version any more is removed, otherwise min and max stay).
void archive_catalog_bump_period(std::map<std::string, history::PeriodRollup>& periods, const std::string& key,
                                 uint64_t timestamp_ms, bool annotated, CatalogDirection direction);

// Files one version into (or out of) `catalog`'s year, month, day and hour counts; on
// adding, the file joins the day's file list (once). Either way the version's
// annotated row is removed, and on adding an annotated version a fresh one is
// appended (trimmed note cut to 80 bytes, tags, pin, whether it has a thumbnail). A
// time that gives no local calendar date changes nothing.
void archive_catalog_apply_version(history::ArchiveActivityCatalog& catalog, std::string_view drive_id,
                                   std::string_view file_name, const history::LocalHistoryVersion& version,
                                   CatalogDirection direction);

// Replaces the file's entries in its part of the catalogue by those of `doc` and
// writes the part, under the catalogue lock (catalog_lock.h): the file's stubs are taken
// out (each version removed again as its stub recorded it), the file leaves every day
// list, then every version of `doc` is added in the document's order and its stub kept
// (no entry for a document without versions; a part left listing nothing is removed);
// the part's updatedAtMs becomes the current time (the services' clock). First, on an
// older data root, the whole catalogue file is split into parts and removed (a file a
// part already lists keeps the part's entries). Fails with "catalog lock poisoned", a
// load's error or a write's error; the part that failed is left as it was.
IoStatus archive_catalog_sync_file(const AppState& state, const history::LocalHistory& doc);
// The same for several files under one hold of the lock, each part loaded and written
// once (a file given twice counts by its last document). On a failure the parts written
// before it stay written, each whole; a sync replayed later writes the rest.
IoStatus archive_catalog_sync_files(const AppState& state, const std::vector<const history::LocalHistory*>& docs);
// The same with the documents read under the lock: `read` is called once the lock is
// held (and the catalogue of an older data root split), and what it returns is written.
// A writer that saves one of the files after that read syncs after this.
IoStatus archive_catalog_sync_files_read(const AppState& state,
                                         const std::function<std::vector<const history::LocalHistory*>()>& read);
// archive_catalog_sync_file after a save that changed only what `changes` names (the
// part held the document as loaded): when the save only added versions after the
// others and wrote versions that neither are nor were annotated, only those versions'
// entries are counted, the file's day entries and stubs then stand as a whole
// replacement leaves them; otherwise (a removal, an annotation, a part that does not
// hold the loaded document) the file's entries are replaced whole. Fails as
// archive_catalog_sync_file.
IoStatus archive_catalog_sync_file_changes(const AppState& state, const history::LocalHistory& doc,
                                           const history::HistoryDocumentChanges& changes);

}  // namespace kelvo::archive
