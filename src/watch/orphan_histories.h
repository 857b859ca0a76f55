// The orphaned histories of a drive: history documents whose file no longer exists
// where the drive keeps its files (a file renamed or moved away, or deleted).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "core/app_state.h"
#include "core/argument_types.h"
#include "history/records/history_command_records.h"

namespace kelvo::watch {

// One orphaned history: its file-name key, version count, newest version time and
// stable id.
using OrphanFileHistory = history::OrphanFileHistoryRow;

inline constexpr uint32_t kOrphanListingMax = 500;

// The orphans of `drive_id` (its key; an empty key gives none): each folder of
// "History/local/<drive segment>" whose history.json is a regular file that loads,
// belongs to this drive (driveId's key), names a non-empty key other than the trimmed
// `excluded_name`'s key, has versions and whose file orphan_file_exists does not find.
// Newest version first (stable), cut to `limit` (0 counts as 1, above 500 as 500).
// Documents that cannot be read are passed over; a failure to list the folder or read
// an entry is the error. Takes no lock. A folder whose name is the readable segment of a
// key whose file is there (or of the excluded key), and whose document and journal name
// that key (history_document_names_key), is passed over without loading its document:
// only the histories of gone files, and folders named otherwise, are parsed.
IoResult<std::vector<OrphanFileHistory>> file_identity_orphan_candidates(
    const AppState& state, const DriveId& drive_id, uint32_t limit,
    std::optional<std::string_view> excluded_name = std::nullopt);

// The drive's one orphan (as above), when it has exactly one; none when it has none or
// more than one. The look ends at the second orphan found, so what a drive has beyond two
// is never read.
IoResult<std::optional<OrphanFileHistory>> file_identity_sole_orphan(
    const AppState& state, const DriveId& drive_id, std::optional<std::string_view> excluded_name = std::nullopt);

// The same test for the histories of the names `keys` only (file-name keys; a name
// given twice counts once): those that are orphans, newest version first, at most
// `limit` (as above). Reads one document per name, and stops reading once `limit`
// orphans are found, so a caller that asks whether there is exactly one passes 2.
// Never fails: a name whose history cannot be read is passed over.
IoResult<std::vector<OrphanFileHistory>> file_identity_orphans_among(
    const AppState& state, const DriveId& drive_id, const std::vector<std::string>& keys, uint32_t limit,
    std::optional<std::string_view> excluded_name = std::nullopt);

}  // namespace kelvo::watch
