// Removing everything the local history keeps about one file: the stored content of
// every version in whichever storage pool holds it, the thumbnails, the history
// document and its folder, the file's recent items and Live Guard slot, its auto-save
// activity entries, its timeline-archive rows and the chunks nothing else needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "core/app_state.h"

namespace kelvo::history_commands {

struct FileHistoryDeleted {
  uint64_t version_count = 0;               // the versions the history held
  std::vector<std::string> cloud_version_ids;  // trimmed, non-blank, in the history's order
};

// Deletes the history of `drive_id` / `file_name` (its file-name key). Refuses, changing
// nothing: the load's failure (a missing history is not found), "version_not_found"
// for a history without versions, and without `force` "file_history_delete_protected"
// when any version is protected (history/versions/version_protection.h). Then, in
// order: each version's snapshot, thumbnail and high-quality thumbnail in its pool,
// each through the checked delete (history/versions/stored_file_delete.h: a path with
// "..", or one whose folders lead out of the pool through a link, is left alone;
// failures ignored); the document at its current path
// and, when the document there is this file's, at its unsuffixed and legacy paths
// (FileHistory::remove_documents, which also tells the archive; its failure is
// returned at once), and their folders, each only when it lies in the history root with no linked folder
// on its way (three attempts 120 ms apart, then a line on
// standard error); the recent items and the Live Guard slot of the file; its
// "history.auto_saved" activity entries; its archive rows; its unreferenced chunks ("history:timeline-changed" is
// emitted at the end). Failures after the document is gone are ignored. The document
// is opened once, through a write handle (file_history.h), and parsed once; the older
// paths are read only when they hold a document other than the one opened. Locks: the
// history index lock, then the file's stripe, both held to the end; the caller holds
// no history lock.
IoResult<FileHistoryDeleted> delete_file_history_core(const AppState& state, std::string_view drive_id,
                                                     std::string_view file_name, bool force);

}  // namespace kelvo::history_commands
