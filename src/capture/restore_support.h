// The two history-side steps a restore relies on: making the version it recorded from
// the restored content the working head of the restored version's line, and making
// sure the history index's recent list knows each version the restore recorded.
#pragma once

#include <string>
#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/documents/file_history.h"
#include "history/location/storage_pools_config.h"

namespace kelvo::capture {

// After an overwrite restore of version `restored_id` (A) recorded the working file
// again as `recorded_id` (B), in the document of the file `history` holds (opened for
// write by the caller): the document is normalised, B moves to A's branch
// (normalised; "main" when A has none) with the single parent [A] and commitKind
// "snapshot", and the file's active branch becomes A's; saved by the handle's commit,
// after which the caller points the open-version context at A
// (restore_point_open_context). Returns A's branch. Errors: "version_not_found"
// (either version missing; the document is then left as it was).
IoResult<std::string> restore_attach_working_head(history::FileHistory& history, std::string_view restored_id,
                                                  std::string_view recorded_id);

// A fresh open-version context of the file takes `branch` with `restored_id` as the
// version it was opened from (a failure is ignored): the last step of the attach above.
void restore_point_open_context(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                std::string_view branch, std::string_view restored_id);

// The attach above as one write of the file's history: opened for write (the file's
// lock stripe; the caller holds none), attached, committed, then the open context
// pointed at A, reading the document once. Errors: "version_not_found", "io_error"
// (the stripe cannot be taken), the load's (also its "not found" for a file without a
// document) and the save's errors; nothing is written before the save.
IoResult<std::string> restore_attach_working_head(const AppState& state,
                                                  const history::HistoryStoragePoolsConfig& pools,
                                                  std::string_view drive_id, std::string_view file_name,
                                                  std::string_view restored_id, std::string_view recorded_id);

// Makes sure the index's recent list holds an item for the version `version_id`
// (trimmed) of the file, built whole from the stored version (and completed from its
// document, recent_item_from_version). True when the item was
// added (the index written, the branch-head cache entry dropped and
// "history:timeline-changed" emitted); false for a blank id or an item already there
// (same id, drive id and file name, exactly). Errors: the index's and the history's
// load errors, "version_not_found", the index write's error; nothing is written or
// emitted before the write. Holds the history index lock throughout and reads the
// document (once, only when the item is missing) inside it: the caller holds no lock.
IoResult<bool> restore_update_history_index(const AppState& state, std::string_view drive_id,
                                            std::string_view file_name, std::string_view version_id);

// The same for a caller that holds the history index lock and has the file's
// document (`doc`, as its handle holds it): no document is read and no lock taken, so
// the caller may hold the file's stripe too.
IoResult<bool> restore_update_history_index_locked(const AppState& state, std::string_view drive_id,
                                                   std::string_view file_name, std::string_view version_id,
                                                   const history::LocalHistory& doc);

}  // namespace kelvo::capture
