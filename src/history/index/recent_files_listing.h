// The recent-files listing: the history index's recent items, cleaned, filtered,
// labelled and newest first, with the two pieces of store upkeep the listing does on
// its way (the one-time removal of the Live Guard layer and the back-fill of listed
// versions missing from their documents).
#pragma once

#include <span>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/records/local_history_document.h"
#include "history/records/recent_file_item.h"

namespace kelvo::history {

// At most this many listed items are back-filled per call.
inline constexpr size_t kRecentBackfillMaxItems = 260;

// The recent items of the history index, newest first (stable: equal times keep their
// index order), at most `limit` of them, optionally only those of `drive_filter`
// (exact id). Items of the demo drives, Live Guard items and saves hidden on real
// local drives are never listed; each item's reasonLabel is its shown label and its
// summary cleaned.
//
// Upkeep on the way:
//  - an index without recent items beside a set-aside index file
//    (history_index_was_set_aside) gets the versions of the history documents
//    (history_index_rebuild_recent; its failure is returned);
//  - while the index is not yet migrated, every version with reason "live_guard" is
//    deleted from every document under History/local (deletion failures ignored; a
//    folder that cannot be listed fails the call and leaves the flag unset), then the
//    freshly loaded index is written without its "live_guard" items and marked
//    migrated (a write failure is returned);
//  - artefact items and items of cloud-history drives are removed from the stored
//    index, which is rewritten only when that removed something (write failure
//    ignored);
//  - each listed item except the "live_guard_slot" one, at most 260 per call, gets a
//    content-less version in its document when no version has its id, as
//    local_history_append_version would add it (failures ignored): each file's
//    document is read once, without its stripe, and a file that lacks some of its
//    items gets them all through one local_history_append_versions, which adds only
//    those the index still lists for the file when read again under the file's stripe
//    (a version deleted since the listing read the index is never put back), and only
//    where retention keeps the added version and every other one (RetentionRoom); an
//    item without a riskDetail (stored before items kept it) takes its version's from
//    the document read, so the list says what the timeline says.
// The index's load-change-writes run under history_index_lock; deletions and appends
// take their files' stripes themselves. The caller holds no history lock.
IoResult<std::vector<RecentFileItem>> history_list_recent_files_core(const AppState& state,
                                                                     const std::optional<std::string>& drive_filter,
                                                                     size_t limit);

// Test seam: `hook` runs in every listing after the items are chosen from the index and
// before their back-fill (another writer's change then falls between the two reads);
// an empty one removes it. Process-wide; set it only while no listing runs.
void set_recent_backfill_hook_for_testing(std::function<void()> hook);

// The ids of the versions whose reason is exactly "live_guard", in document order.
std::vector<std::string> live_guard_version_ids(std::span<const LocalHistoryVersion> versions);

}  // namespace kelvo::history
