// The branch table of a tracked file's history document: creating a branch from a
// version, deleting a branch, switching the active branch, and a branch's title and
// note.
//
// Each operation is one read-modify-write under the file's lock stripe (taken here:
// the caller must not hold a stripe), from before the load to after the save
// (local_history_persist). Nothing is written before that save, so a failure leaves
// the stored document as it was. Branch ids are compared after normalize_branch_id;
// the first matching entry of the table is the one acted on. `config` absent: the
// pools setting as saved.
//
// Failures are IoErrors whose message is the code: "history_folder_unavailable",
// "version_not_found", "branch_exists", "branch_delete_main", "branch_not_found", the
// load's or the save's error, or "io_error" when the stripe's lock file cannot be
// locked.
#pragma once

#include <optional>
#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// How many of the timeline archive's newest rows of a file a branch creation searches
// for a version the history document lacks.
inline constexpr size_t kBranchCreateArchiveRows = 2000;

// Adds the branch `name` (branch_id_from_request; none or nothing kept gives
// "take/<ms>") that starts at `from_version_id`, as base and head, with its type from
// branch_type_of, no title and no note; with `switch_to`, it becomes the active
// branch. Checks, in order: while the history folder is unavailable, cloud-primary
// storage must be on in the preferences (cloudHistory enabled and cloudPrimaryStorage)
// or "history_folder_unavailable", before the stripe is taken; the version (exact
// bytes) must be in the file's history as version lists read it (every pool's copy
// merged, catalogue stubs added) or among the timeline archive's newest
// kBranchCreateArchiveRows rows of the file, which brings it back into the document
// (an archive failure counts as no row), else "version_not_found"; no branch may have
// the same normalised id ("main" in any case always exists), else "branch_exists".
// A primary history.json that exists but cannot be read fails with the load's error
// and is left as it is. Returns the new branch with its id as made (not normalised).
IoResult<LocalHistoryBranch> history_branch_create_core(const AppState& state, std::string_view drive_id,
                                                        std::string_view file_name, std::string_view from_version_id,
                                                        std::optional<std::string_view> name, bool switch_to,
                                                        const std::optional<HistoryStoragePoolsConfig>& config);

// Deletes the branch whose normalised id is that of branch_id_from_request(`branch_id`)
// ("branch_delete_main" for main, "branch_not_found" for none). Its versions, and the
// active branch when it was this one, move to the branch its trimmed base version
// sits on when that version is in the document and on another branch, else to
// "main". Returns the entry as it was before deletion.
IoResult<LocalHistoryBranch> history_branch_delete_core(const AppState& state, std::string_view drive_id,
                                                        std::string_view file_name,
                                                        std::optional<std::string_view> branch_id,
                                                        const std::optional<HistoryStoragePoolsConfig>& config);

// Makes the branch whose normalised id equals normalize_branch_id(`branch_id`) the
// active one, stored with the id as the table holds it ("branch_not_found" for none).
// Returns that entry.
IoResult<LocalHistoryBranch> history_branch_switch_core(const AppState& state, std::string_view drive_id,
                                                        std::string_view file_name, std::string_view branch_id,
                                                        const std::optional<HistoryStoragePoolsConfig>& config);

// Replaces both the title and the note of the branch found as for deleting
// ("branch_not_found" for none): each becomes the given text trimmed, or absent when
// it is not given or blank, so leaving one out clears it. Returns the updated entry.
IoResult<LocalHistoryBranch> history_branch_meta_update_core(const AppState& state, std::string_view drive_id,
                                                             std::string_view file_name, std::string_view branch_id,
                                                             std::optional<std::string_view> title,
                                                             std::optional<std::string_view> note,
                                                             const std::optional<HistoryStoragePoolsConfig>& config);

}  // namespace kelvo::history
