// Upkeep of the history index's recent-file items: checks and removals that the index
// loader and its writers apply.
#pragma once

#include <string_view>

#include "history/records/history_index.h"

namespace kelvo::history {

// True for the ids of the demo drives, "drive_local_demo" and "drive_webdav_demo".
bool is_demo_drive_id(std::string_view drive_id);

// A present manifestId is trimmed and kept only when it is then 64 characters of 0-9
// and a-f; a kind of "full_snapshot" (trimmed, any ASCII case) loses its manifestId;
// a kind of "delta" (trimmed, any ASCII case) without a manifestId is removed. kind is
// never rewritten. Never fails.
void recent_item_check_manifest_id(RecentFileItem& item);

// Removes, keeping the order of the rest, the recent items of the demo drives.
void recent_items_drop_demo_drives(HistoryIndex& index);

// Removes, keeping the order of the rest, every recent item whose driveId, fileName
// and id equal the given texts exactly.
void recent_items_remove_version(HistoryIndex& index, std::string_view drive_id,
                                 std::string_view file_name, std::string_view version_id);

// A present summary is trimmed; it becomes absent when it is then empty or a save
// reason code (is_known_save_reason).
void recent_item_clean_summary(RecentFileItem& item);

}  // namespace kelvo::history
