// Removing the files of a tracked file's history folders that no version refers to:
// the last step after a history document is saved, followed by the chunk collection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/hooks/archive_hooks.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// Deletes, in the file's folder (local_history_dir_rel_path of `doc`'s driveId and
// fileName) under the history root, under each root a copy of the document lies in
// and under each pool a version names, every plain file or link that no version
// refers to, then runs delta_gc_local_chunks. The referenced set comes from `doc` (the
// copy just saved) and every copy of the document (document_copies.h): each version's
// trimmed snapshotRel and thumbRel and its high-quality thumbnail path, compared as
// relative path texts. `dropped_pool_ids` are the storagePoolIds of versions the
// save just removed from the document (a deletion): their pools' folders of the file
// are cleaned as well, so the removed versions' files go even when no remaining
// version names their pool. Subfolders (the chunk folder among them), "history.json" and
// the documents moved aside beside it ("history.json.<…>") are never touched; a folder
// that is a link or lies outside its root once made canonical is left alone. Deletes
// nothing when a copy of the document exists but cannot be read. Fails when an
// existing folder cannot be listed (later roots and the chunk collection are skipped),
// else with the chunk collection's failure; failed deletions are ignored. The caller
// holds the file's lock stripe.
// `written_at`, when given, is the path `doc` was just saved at: that copy is not read
// again (document_copies.h), and the chunk collection reuses the copies found.
IoStatus local_history_delete_orphan_files(const AppState& state, const LocalHistory& doc,
                                           const HistoryStoragePoolsConfig& config,
                                           std::span<const std::string> dropped_pool_ids = {},
                                           const std::filesystem::path* written_at = nullptr);

// Whether the save of `doc` that changed what `changes` names (none: the whole document
// was written, what it changed unknown) is to be followed by the removal above: when
// it released stored files, dropped versions of other pools (`dropped_pools`), or when
// the file's folders have not been swept since this process began (a completed
// removal of the file marks them swept). A save that only adds versions or edits what
// is not a stored path leaves no file unreferenced, and the files an operation that
// ended early left behind, in this run or an earlier one, go at the file's first save
// of the run: so an unchanged folder of a long history is not listed again each save.
// (A save whose handle made the folder itself is marked swept by the persist instead,
// local_history_new_folder_needs_no_sweep.)
bool local_history_save_needs_orphan_removal(const std::filesystem::path& data_root, const LocalHistory& doc,
                                             const HistoryDocumentChanges* changes, bool dropped_pools);

// Whether the first save of a file whose history folder its write handle found absent
// (FileHistory::note_folder_made_here) has nothing for the removal above to find: no
// storage pool is configured and no version of `doc` names one, so the one folder the
// removal would list holds only what the handle's operation wrote there.
bool local_history_new_folder_needs_no_sweep(const HistoryStoragePoolsConfig& config, const LocalHistory& doc);

// Marks the file of `doc` as swept in this process without a removal: its folder is
// known to hold nothing unreferenced (a claimed marker, swept_folder_marker.h).
void local_history_mark_swept(const std::filesystem::path& data_root, const LocalHistory& doc);

// How many history folders the removal listed on this thread so far. Read before and
// after an operation, the difference is the listings it made; nothing else uses it.
uint64_t local_history_folder_sweeps_on_this_thread();

// Test seam: forgets every file swept in this process, as a process just started.
void local_history_forget_swept_for_testing();

}  // namespace kelvo::history
