// Loading a tracked file's history for use: the one way commands and services obtain
// a file's history document to show it or to work on it.
//
// The copies of every pool are merged (document_merge.h), catalogue stubs added,
// references resolved through the pools, versions the history index knows
// back-filled, labels and defaults filled, adapter hints and text or timeline
// comparisons that older versions lack derived (at most six contents read per pass),
// the document normalised and its parent graph checked; the returned view is newest
// first, with parent links repaired (a parent the view lacks is dropped). A listing may
// ask for near-duplicates folded together (near_duplicate_versions.h); every other
// caller, each that looks a version up by its id among them, gets every version.
//
// The file's document is parsed once: it is opened with a read handle
// (FileHistory::open_for_read), and the merge of the copies takes the handle's copy
// instead of reading it again: it copies that document, which the write-back below
// needs as stored, unless the load can derive nothing (no back-fill asked, and no
// derivation pass applies to the file: not a psd or psb with adapter analysis
// installed, not a text or timeline comparable file) and the handle is this load's
// own; the merge then takes the document itself. What the load derives (back-filled versions, hints,
// comparisons) is written back to the file's primary history.json in one save, through
// that handle: only those derived values are added to the stored document, and only
// when they change it. The handle takes the file's lock stripe for the save
// (FileHistory::upgrade_to_write); when the stored document was saved by another
// writer since it was read, it is read again under the stripe and the values are added
// to it as it now stands, so a version recorded meanwhile is never lost (and a
// back-filled version goes in only while the index still lists it, so one deleted
// meanwhile never comes back). A version the index alone knows is back-filled into a
// stored document only where retention keeps it and every other version
// (RetentionRoom, version_retention.h): never at a kept version's cost. An unreadable
// or missing primary document is left as it is. The folding and the parent repair
// reach only the returned document. The versions retention drops in that save leave
// the history index as well (history_index_forget_dropped_versions), once the stripe is
// given back. The caller must hold neither a lock stripe nor the history index lock.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

class FileHistory;

struct LocalHistoryGetOptions {
  // Also add the versions the history index lists for the file and the document lacks.
  bool backfill_from_index = false;
  // Resolve every version's content and thumbnail references through the pools.
  bool resolve_pool_refs = false;
  // With resolve_pool_refs, also the thumbnails' (a reader that shows no picture, whose
  // answer holds no reference, asks for the content references only).
  bool resolve_thumb_refs = true;
  // Fold near-duplicates together (fold_near_duplicate_versions), as the timeline
  // lists them (a parent folded away is then dropped from its child's parents). Only
  // for a listing: a folded version is missing from the returned view.
  bool fold_near_duplicates = false;
};

// The file's history for use, its driveId and fileName the requested ones (exact
// bytes), newest first. A file without history gives a fresh document; a damaged
// document is set aside and rebuilt from the stores first (under the file's stripe,
// taken for that and given back: FileHistory::open_for_write). Fails only for
// a broken parent graph: kind invalid_data, "<the check's message> (<drive id>/<file
// name>)".
IoResult<LocalHistory> local_history_get(const AppState& state, std::string_view drive_id,
                                         std::string_view file_name, LocalHistoryGetOptions options);

// The same over a read handle the caller opened for this file
// (FileHistory::open_for_read of the file key of `file_name`), for a command that
// also needs the stored document: the handle's document is not read again.
// Afterwards the handle's document is the stored document (with the derived values,
// saved unless the save failed), never the view, and the handle holds no stripe; it
// can be handed on to a capture (RecordVersionRequest::opened).
IoResult<LocalHistory> local_history_get(const AppState& state, std::string_view drive_id,
                                         std::string_view file_name, FileHistory& history,
                                         LocalHistoryGetOptions options);

// local_history_get for a reader that only shows the history: a settled history (the
// load derived nothing new to write back and repaired nothing) of a long file is kept
// between loads (kept_views.h, when the service is installed) and answered again, not
// loaded, while nothing it was made from has changed: the copies of the document in
// every root (and their journals), the files' folders when references are resolved,
// the catalogue, the history index when it back-fills, and the pools', spill-over,
// history-folder and preferences files. After a save, the copies kept with the view
// are brought up to date by the lines the save appended to the document's journal and
// the view is made from them again without parsing any copy (kept_view_sources.h);
// whatever is not provably such an append is read afresh. The view is shared and
// read-only.
IoResult<std::shared_ptr<const LocalHistory>> local_history_get_shared(const AppState& state, std::string_view drive_id,
                                                                      std::string_view file_name,
                                                                      LocalHistoryGetOptions options);

// Test seam: `hook` runs in every load that found something to write back, after its
// reads and before it takes the file's stripe to save (another writer's change then
// falls between the two); an empty one removes it. Process-wide; set it only while no
// load runs.
void set_history_get_write_back_hook_for_testing(std::function<void()> hook);

// Test seam: `hook` runs in a load through the kept views that was handed a view a
// changed input dropped, before it takes the sources kept with it (another load may
// take them first); an empty one removes it. Process-wide; set it only while no load runs.
void set_history_get_stale_view_hook_for_testing(std::function<void()> hook);

}  // namespace kelvo::history
