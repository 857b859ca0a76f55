// The two history-side steps a restore relies on: making the version it recorded from
// the restored content the working head of the restored version's line, and making
// sure the history index's recent list knows each version the restore recorded.
#pragma once

#include <string>
#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/location/storage_pools_config.h"

namespace kelvo::capture {

// After an overwrite restore of version `restored_id` (A) recorded the working file
// again as `recorded_id` (B): B moves to A's branch (normalised; "main" when A has
// none) with the single parent [A] and commitKind "snapshot", the file's active branch
// becomes A's, the document is persisted, and a fresh open-version context of this
// file takes A's branch with A as the version it was opened from (a failure there is
// ignored). Returns A's branch. Errors: "version_not_found" (either version missing),
// "io_error" (the file's lock stripe cannot be taken), the load's and the persist's errors; nothing is written before the persist. Holds
// the file's lock stripe from the load to the context update: the caller holds none.
IoResult<std::string> restore_attach_working_head(const AppState& state,
                                                  const history::HistoryStoragePoolsConfig& pools,
                                                  std::string_view drive_id, std::string_view file_name,
                                                  std::string_view restored_id, std::string_view recorded_id);

// Makes sure the index's recent list holds an item for the version `version_id`
// (trimmed) of the file, built whole from the stored version. True when the item was
// added (the index written, the branch-head cache entry dropped and
// "history:timeline-changed" emitted); false for a blank id or an item already there
// (same id, drive id and file name, exactly). Errors: the index's and the history's
// load errors, "version_not_found", the index write's error; nothing is written or
// emitted before the write. Holds the history index lock throughout and takes the
// file's stripe inside it: the caller holds neither.
IoResult<bool> restore_update_history_index(const AppState& state, std::string_view drive_id,
                                            std::string_view file_name, std::string_view version_id);

}  // namespace kelvo::capture
