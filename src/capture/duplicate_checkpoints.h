// The duplicate rules of an ordinary save (reason "saved" or "auto_saved"): a save
// that repeats the content of the head of its own branch is answered with the file's
// recent item already in the history index instead of becoming a new version.
//
// A duplicate always needs equal content hashes (version_has_content,
// capture/content_identity.h): equal sizes alone never make one, whatever the age, and
// only the head of the same branch is compared, so a file reverted to an older content
// (A, B, A again) keeps its new version.
//
// The rules run while the caller holds the history index lock; the document loads
// inside them take no lock stripe. A failure to load the history index while a rule
// answers is the call's error; every other failure makes the rule not apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "capture/content_identity.h"
#include "core/app_state.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"
#include "history/records/local_history_version.h"
#include "history/records/recent_file_item.h"

namespace kelvo::capture {

class CaptureIndexSession;

// A head younger than this answers a save with identical content of any ordinary reason.
inline constexpr uint64_t kIdenticalContentWindowMs = 5000;

// The item of `drive_id` / `file_name` (exact bytes) with the greatest timestampMs, the
// later entry on ties; none when the list has none of the file.
const history::RecentFileItem* history_index_find_recent_item(const std::vector<history::RecentFileItem>& recent,
                                                              std::string_view drive_id,
                                                              std::string_view file_name);

// Identical content (any ordinary save): when the head of the file's active branch has
// the new content and is younger than kIdenticalContentWindowMs by state's clock, the
// file's recent item; when the history index keeps no item of the file (it keeps the
// newest 5000 of all files), the item that stands for that head
// (history::recent_item_of_document_version, completed from the document). None when
// the rule does not apply; the index's load error.
IoResult<std::optional<history::RecentFileItem>> duplicate_of_recent_head(
    const AppState& state, const history::HistoryStoragePoolsConfig& pools, std::string_view drive_id,
    std::string_view file_name, const CheckpointContentIdentity& identity);

// Automatic save (reason "auto_saved" only; the caller checks it): when no semantic
// merge is pending for the file (`merge_pending` false) and the head of the file's
// active branch has the new content, whatever its age, the file's recent item, or the
// head's own item as above when the index keeps none of the file. None when the rule
// does not apply; the index's load error.
IoResult<std::optional<history::RecentFileItem>> duplicate_of_branch_head(
    const AppState& state, const history::HistoryStoragePoolsConfig& pools, std::string_view drive_id,
    std::string_view file_name, const CheckpointContentIdentity& identity, bool merge_pending);

// Late automatic duplicate, after an "auto_saved" version was stored and its recent
// item `new_item` completed, with the index `recent` list loaded under the held index
// lock: the earlier recent item of the head of the same branch (normalised branchId of
// `new_item`) when it holds the same content (recent_item_find_previous_for_dedupe).
// The identity's hash is the stored version's trimmed contentHash (a stored version
// without one, its file changed while stored, is no duplicate), the capture's only
// when the version is not in the document; its size `new_item.byteLength`, else the
// capture's. The caller
// then removes the new version (the index-locked delete) and answers with this copy.
std::optional<history::RecentFileItem> late_auto_saved_duplicate(const AppState& state,
                                                                 const history::HistoryStoragePoolsConfig& pools,
                                                                 const std::vector<history::RecentFileItem>& recent,
                                                                 const history::RecentFileItem& new_item,
                                                                 const CheckpointContentIdentity& identity);

// The three rules over the file's document the caller already holds (a write handle's,
// file_history.h); none applies without one (`doc` null: a history that could not be
// read). The forms above open the document themselves, with a read handle
// (file_history.h): one parse each, no stripe. With a capture's `session`, the file's
// recent item is looked up in the session's index (read once for the capture or its
// batch, a missing index starting as the default) instead of a fresh load of the index.
IoResult<std::optional<history::RecentFileItem>> duplicate_of_recent_head(
    const AppState& state, const history::HistoryStoragePoolsConfig& pools, const history::LocalHistory* doc,
    std::string_view drive_id, std::string_view file_name, const CheckpointContentIdentity& identity,
    CaptureIndexSession* session = nullptr);
IoResult<std::optional<history::RecentFileItem>> duplicate_of_branch_head(
    const AppState& state, const history::HistoryStoragePoolsConfig& pools, const history::LocalHistory* doc,
    std::string_view drive_id, std::string_view file_name, const CheckpointContentIdentity& identity,
    bool merge_pending, CaptureIndexSession* session = nullptr);
std::optional<history::RecentFileItem> late_auto_saved_duplicate(const AppState& state,
                                                                 const history::HistoryStoragePoolsConfig& pools,
                                                                 const history::LocalHistory* doc,
                                                                 const std::vector<history::RecentFileItem>& recent,
                                                                 const history::RecentFileItem& new_item,
                                                                 const CheckpointContentIdentity& identity);

// The diagnostic line written when removing a late duplicate fails.
std::string late_duplicate_rollback_failure_line(std::string_view version_id, std::string_view error);

}  // namespace kelvo::capture
