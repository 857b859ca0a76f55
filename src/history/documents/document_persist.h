// Saving a tracked file's history document: the one way a document reaches disk.
//
// Both savers normalise a copy of the document, refuse a copy whose parent graph is
// broken, write the copy atomically (a handle's save of a long document appends only
// what it changed to the document's journal instead, document_journal.h), tell the timeline archive (archive_hooks.h), and
// then remove the files of the file's history folders that no version refers to
// (orphan_files.h, which also runs the chunk collection). A document read to the
// loader's bound (LocalHistory::loaded_at_bound) is written whole with the stored
// versions it left out after its own: no save drops them. The caller's document is
// never changed. The caller holds the file's lock stripe (file_lock_stripes.h) from
// before it loaded the document to after the save returns.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/documents/document_print.h"
#include "history/hooks/archive_hooks.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// The failure of a whole write of a document read to the loader's bound
// (LocalHistory::loaded_at_bound) when the document stored where it is written cannot
// be read whole: the versions the loader left out could not be kept, so nothing is
// written and the save stays pending.
inline constexpr std::string_view kLocalHistoryStoredTailUnreadable = "local_history_stored_tail_unreadable";

// The failure of that write when nothing is stored where it is written yet and the
// document at the older path it was read from (HistoryReadElsewhere) is no longer the
// one read: it names another file, or lacks versions the caller's document held as
// read. Its versions are not this document's to keep, so nothing is written and the
// save stays pending.
inline constexpr std::string_view kLocalHistoryReadCopyChanged = "local_history_read_copy_changed";

// Where a document read to the loader's bound (LocalHistory::loaded_at_bound) was read
// from when that is not the path it is written at (an older path the loader fell back
// to), and its print as read there: a whole write where nothing is stored yet keeps the
// versions stored there that the loader left out (and none the caller removed), so no
// version stays behind in the older file alone.
struct HistoryReadElsewhere {
  std::filesystem::path path;
  const HistoryDocumentPrint* as_read = nullptr;
};

// Saves `doc` at the data-root relative path `rel` (as a rule local_history_rel_path
// of its driveId and fileName; "History/..." lands under the history root). Fails,
// writing nothing, with "refusing to persist local history: <message> [<rel>]" (kind
// invalid_data) when the normalised copy's parent graph is broken; with the write's
// failure (the copy is written as pretty JSON, two-space indent, through
// write_file_atomic, whose temporary file is history.tmp.<pid>.<ms>; the record writer
// itself cannot fail, so there is no serialisation failure); or, after the document is
// written, with the orphan removal's failure (the archive sync's outcome is its own).
// `dropped_pool_ids`: the storagePoolIds of versions this save removes, whose pools the
// orphan removal cleans too (local_history_delete_orphan_files).
IoStatus local_history_persist(const AppState& state, std::string_view rel, const LocalHistory& doc,
                               const HistoryStoragePoolsConfig& config,
                               std::span<const std::string> dropped_pool_ids = {});

// The same for a document opened as printed in `as_loaded` (document_print.h; the
// file-history handle, file_history.h): the archive is told only what changed since
// the load (history_document_changes), and the changes are returned. `doc` itself is
// normalised and fitted to the size limit, not a copy of it: once saved it is what was
// written (a long history is not copied for each save), and `saved` becomes its print.
// `folder_made_here`: the caller's handle found the file's folder absent and vouches
// that it holds only what the document refers to (FileHistory::note_folder_made_here);
// a save that then only adds versions marks the file swept without listing the folder
// when local_history_new_folder_needs_no_sweep says so. `read_elsewhere`: where the
// document was read, when not at `rel` (HistoryReadElsewhere).
IoResult<HistoryDocumentChanges> local_history_persist_loaded(const AppState& state, std::string_view rel,
                                                              LocalHistory& doc, const HistoryDocumentPrint& as_loaded,
                                                              HistoryDocumentPrint& saved,
                                                              const HistoryStoragePoolsConfig& config,
                                                              std::span<const std::string> dropped_pool_ids = {},
                                                              bool folder_made_here = false,
                                                              const HistoryReadElsewhere* read_elsewhere = nullptr);

// local_history_persist_loaded of a document that is the one `as_loaded` printed, as a
// save left it (normalised, its parent graph sound), with versions added under new ids
// at the positions `added` (ascending) and its fields but the versions maybe changed
// (the file-history handle's tracked edits): only the added versions are normalised,
// their parents checked and printed, and the branch table rebuilt. The same document is
// saved, with the same changes, as local_history_persist_loaded would save.
IoResult<HistoryDocumentChanges> local_history_persist_added(const AppState& state, std::string_view rel,
                                                             LocalHistory& doc, const HistoryDocumentPrint& as_loaded,
                                                             std::span<const size_t> added, HistoryDocumentPrint& saved,
                                                             const HistoryStoragePoolsConfig& config,
                                                             std::span<const std::string> dropped_pool_ids = {},
                                                             bool folder_made_here = false);

// The same for a copy found at the absolute `path` (a storage pool's or a legacy
// folder's history.json), written with write_file_atomic_at; the refusal's message
// names the absolute path.
IoStatus local_history_persist_to_abs(const AppState& state, const std::filesystem::path& path,
                                      const LocalHistory& doc, const HistoryStoragePoolsConfig& config);

// local_history_persist_to_abs for a document opened as printed in `as_loaded`: the
// archive is told only what changed since the load, and the changes are returned; `doc`
// is normalised and fitted in place and `saved` becomes its print, as
// local_history_persist_loaded does.
IoResult<HistoryDocumentChanges> local_history_persist_loaded_to_abs(const AppState& state,
                                                                     const std::filesystem::path& path,
                                                                     LocalHistory& doc,
                                                                     const HistoryDocumentPrint& as_loaded,
                                                                     HistoryDocumentPrint& saved,
                                                                     const HistoryStoragePoolsConfig& config);

// None when the versions' parent graph is sound: unique ids, every trimmed non-blank
// parent id names another version of the list, no cycle. Otherwise the first fault's
// message, beginning "local history parent graph: ". Iterative: a parent chain as long
// as the document is checked without deep recursion. With `parents_may_be_left_out`
// (a document read to the loader's bound), a parent the list does not hold is taken
// for one of the stored versions left out, not a fault.
std::optional<std::string> local_history_validate_parent_graph(const LocalHistoryVersions& versions,
                                                               bool parents_may_be_left_out = false);

// local_history_validate_parent_graph of `versions` whose versions but those at
// `added` (ascending) form a sound graph of their own: the added versions' ids and
// parents are checked against the others, and the whole graph only when that cannot
// settle it (several added versions naming each other, many added, or a fault found,
// whose message is then the whole check's).
std::optional<std::string> local_history_validate_added_versions(const LocalHistoryVersions& versions,
                                                                 std::span<const size_t> added,
                                                                 bool parents_may_be_left_out = false);

}  // namespace kelvo::history
