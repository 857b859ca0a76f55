// What the carry-over of a file's older folders leaves beside them (file_history.h:
// a document at an older path form of the file, moved aside as
// "history.json.superseded.<pid>.<ms>", its journal as that name's journal, once the
// current document held every version of it), found again: for the removal of a whole
// history, which removes them with their folder, and for the orphan removal, which
// removes the stored files there of the versions deleted since. And the check a
// version's content taken from an older record goes through.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// One older path form's folder that holds a document set aside (this file's or
// another's: the older forms can be shared).
struct OlderSetAsideFolder {
  std::string document_rel;           // the older path form (data-relative), its "history.json"
  std::string folder_rel;             // its folder (data-relative)
  std::filesystem::path folder;       // the same, absolute
  std::vector<std::string> mine_rels;  // this file's set-aside documents (data-relative), as read
  std::vector<LocalHistory> mine;      // and what each holds, its journal's lines applied
  std::vector<LocalHistory> others;    // the documents of other files there, at the path or set aside
  // A document there could not be read, or be told whose it is: nothing there but
  // this file's set-aside documents is this file's to remove.
  bool unreadable = false;
};

// Whether `name` is a set-aside document's (not its journal's) file name.
bool local_history_is_set_aside_document_name(std::string_view name);

// The folders of the file's unsuffixed and legacy path forms (each only where it is not
// the current path's folder: none for most names, and no system call then) that hold
// a set-aside document, with the documents there sorted by the file they name
// (local_history_names_file). An absent folder costs one lstat; one that is there is
// listed, and its documents read only when one of them is set aside.
std::vector<OlderSetAsideFolder> local_history_older_set_aside(const AppState& state, std::string_view drive_id,
                                                               std::string_view file_name);

// Whether the stored content `snapshot_rel` (in the pool `storage_pool_id`, the history
// root when none) is there and is the content `content_hash` names: a full snapshot
// hashed as it is read, a delta from its manifest and checked chunks
// (version_content.h). False without a hash to check it against.
bool local_history_stored_content_verified(const AppState& state, const HistoryStoragePoolsConfig& config,
                                           const std::string& snapshot_rel,
                                           const std::optional<std::string>& storage_pool_id,
                                           const std::optional<std::string>& content_hash);

}  // namespace kelvo::history
