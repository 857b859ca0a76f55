// Upkeep of the history index's recent-file items: checks and removals that the index
// loader, the recent-files listing and the index's writers apply.
//
// Every filter keeps the relative order of the items that stay. Filters named for "the
// stored list" work on the index's own list (the caller writes the index back when the
// count changed); the others work on a list being built for an answer.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drives/drive_records.h"
#include "history/records/history_index.h"

namespace kelvo::history {

// True for the ids of the demo drives, "drive_local_demo" and "drive_webdav_demo"
// (exact bytes: another letter case is not a demo drive).
bool is_demo_drive_id(std::string_view drive_id);

// True for an item that describes no file of the user: a fileName that is one of the
// program's own storage paths (is_internal_history_path), an editor temporary file
// (is_editor_temp_file_name) or a stored Figma snapshot or preview
// (is_figma_snapshot_path), or a reason that, trimmed, is exactly "figma_snapshot" or
// "figma_preview".
bool recent_item_is_artifact(const RecentFileItem& item);

// A present manifestId is trimmed and kept only when it is then 64 characters of 0-9
// and a-f; a kind of "full_snapshot" (trimmed, any ASCII case) loses its manifestId;
// a kind of "delta" (trimmed, any ASCII case) without a manifestId is removed. kind is
// never rewritten. Never fails.
void recent_item_check_manifest_id(RecentFileItem& item);

// The stored list without the items of the demo drives.
void recent_items_drop_demo_drives(HistoryIndex& index);

// Whether any of `items` is of a demo drive (what recent_items_drop_demo_drives drops).
bool recent_items_hold_demo_drives(const std::vector<RecentFileItem>& items);

// The stored list without the items whose reason is exactly "live_guard".
void recent_items_drop_live_guard(HistoryIndex& index);

// The stored list without the artefact items and, when `drive_ids` is not empty,
// without the items of those drives (ids compared exactly).
void recent_items_drop_artifacts_and_drives(HistoryIndex& index, const std::set<std::string>& drive_ids);

// A list being built without its artefact items.
void recent_items_drop_artifacts(std::vector<RecentFileItem>& items);

// A list being built keeping only the items local_drive_item_reason_filter passes for
// their driveId and reason (the saves shown for real local drives).
void recent_items_retain_real_saves(std::vector<RecentFileItem>& items);

// The items of `items` that are not of a demo drive and whose reason is not exactly
// "live_guard".
std::vector<RecentFileItem> recent_items_collect_filtered(std::vector<RecentFileItem> items);

// Whether recent_items_collect_filtered keeps `item`.
bool recent_item_collected(const RecentFileItem& item);

// As recent_items_collect_filtered, keeping only the items whose driveId equals
// `drive_id` exactly; nothing for a demo drive's id.
std::vector<RecentFileItem> recent_items_of_drive(std::vector<RecentFileItem> items, std::string_view drive_id);

// The ids of the drives of `drives` that serve as cloud-history storage
// (drive_is_cloud_history).
std::set<std::string> cloud_history_drive_ids(const std::vector<Drive>& drives);

// Recent items taken out of an index, each with the place it had there.
using RecentItemsTaken = std::vector<std::pair<size_t, RecentFileItem>>;

// Takes out, keeping the order of the rest, every recent item whose driveId, fileName
// and id equal the given texts exactly, and returns them with their places.
RecentItemsTaken recent_items_take_version(HistoryIndex& index, std::string_view drive_id,
                                           std::string_view file_name, std::string_view version_id);

// Puts items that recent_items_take_version took from `index` back where they were
// (the index unchanged since), so the list reads as before the take.
void recent_items_put_back(HistoryIndex& index, RecentItemsTaken taken);

// A present summary is trimmed; it becomes absent when it is then empty or a save
// reason code (is_known_save_reason).
void recent_item_clean_summary(RecentFileItem& item);

}  // namespace kelvo::history
