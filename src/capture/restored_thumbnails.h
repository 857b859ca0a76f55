// A restored version's thumbnails reused for the version the restore has just
// recorded (same content, so nothing is rendered again), and the lenient history load
// the restore and the rename handling use.
#pragma once

#include <optional>
#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/documents/file_history.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"

namespace kelvo::capture {

// Copies the thumbnail (and, when there is one, the high-quality thumbnail) of the
// version `source_id` to the names of the version `target_id` of the file `history`
// holds (opened for write by the caller) and records the new thumbRel in its document,
// saved by the handle's commit. True when copied; false when there is nothing to do
// (equal ids, no source version, a blank source thumbRel, no source thumbnail file),
// nothing being copied then. Errors: failing to create the target folder or to copy
// the main thumbnail (files copied before stay). A staged target gets the staged
// names, and staged names resolve under the data root; any other name under its
// version's pool root. A document that lacks either version takes in every other copy
// of the file's history first (FileHistory::merge_copies); the merge stays in the
// handle only when the thumbnail is copied.
IoResult<bool> restore_copy_version_thumbnails(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                                               history::FileHistory& history, std::string_view source_id,
                                               std::string_view target_id);

// The same as one write of the file's history: opened for write (the file's lock
// stripe; not for equal ids: the caller holds none), copied and committed, reading the
// document once. True when copied and saved. Errors besides: "io_error" (the stripe
// cannot be taken; nothing written), the load's error of a document that exists but
// cannot be read (nothing copied or written) and the save's.
IoResult<bool> restore_copy_version_thumbnails(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                                               std::string_view drive_id, std::string_view file_name,
                                               std::string_view source_id, std::string_view target_id);

// The file's history document as local_history_load reads it, or none when that load
// fails (the error is dropped). Takes no lock.
std::optional<history::LocalHistory> local_history_load_or_none(const AppState& state, std::string_view drive_id,
                                                                std::string_view file_name);

}  // namespace kelvo::capture
