// The oldest version of the primary history location that carries no mark worth
// keeping: what the full backup prunes after it has backed up every recent file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/records/local_history_version.h"

namespace kelvo::capture {

struct PrunableVersion {
  std::string drive_id;   // the document's driveId
  std::string file_name;  // the document's fileName
  uint64_t timestamp_ms = 0;
  history::LocalHistoryVersion version;
};

// Walks every history document under "History/local/<drive>/<file>/history.json" of
// the data root (secondary storage pools are not looked at) and returns the
// unprotected version (history/versions/version_protection.h) with the smallest
// timestampMs whose content another version of the same document still holds (an
// equal contentHash, that version's content stored): a file's only copy of a content,
// or a version without a hash, is never chosen. Of equal ones, the first met (folder
// listing order, then document order). Nothing when the folder is missing or no version is prunable. Stray files and
// documents that fail to load are skipped; a folder or entry that cannot be listed ends
// the walk with its error. Takes no lock: the caller deletes the result with
// history_delete_version_core.
IoResult<std::optional<PrunableVersion>> find_oldest_prunable_version(const AppState& state);

}  // namespace kelvo::capture
