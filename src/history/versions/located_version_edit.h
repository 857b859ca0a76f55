// Editing one stored version in the copy of its file's history document that holds it,
// wherever that copy lies among the storage pools, and writing that copy back to the
// same place.
//
// The one read-modify-write of the per-version edits (annotations, the AI summary, the
// metadata update). The edit takes the file's lock stripe itself: the caller must not
// hold a stripe.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_version.h"

namespace kelvo::history {

// What an edit does, in two steps. Either may be empty (no check; no change).
struct LocatedVersionEdit {
  // Checks the edit's own input once the document has been read, before the version
  // is looked for; a failure is returned as it is and nothing is written.
  std::function<IoStatus()> check_input;
  // Changes the found version in place; a failure is returned as it is and nothing is
  // written.
  std::function<IoStatus(LocalHistoryVersion&)> change;
};

// Under the file's stripe (history_file_lock; "io_error" when it cannot be taken):
// locates the copy holding `version_id` (local_history_read_located; none:
// "path_not_found", kind not_found), reads it (local_history_read_abs; its failure is
// returned), runs `edit.check_input`, finds the first version whose id equals
// `version_id` byte for byte (none: "version_not_found", kind not_found), runs
// `edit.change` on it and fills its defaults (version_fill_defaults); then sorts the
// versions newest first, keeps what retention keeps (the edited version counts like
// any other, so an unprotected one may be dropped) and saves the copy to the path it was read from (local_history_persist_to_abs
// with `config`, or the saved pools setting when absent; its failure is returned).
// When retention dropped versions, the stripe is then released and their recent items
// leave the history index (history_index_forget_dropped_versions), so the caller must
// not hold the history index lock either. Returns the edited version as it was before
// retention ran. Nothing is written on any failure before the save.
IoResult<LocalHistoryVersion> history_edit_located_version(const AppState& state, std::string_view drive_id,
                                                           std::string_view file_name,
                                                           std::string_view version_id,
                                                           const LocatedVersionEdit& edit,
                                                           const std::optional<HistoryStoragePoolsConfig>& config);

}  // namespace kelvo::history
