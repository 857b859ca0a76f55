// When two recent-file items stand for the same version, and the one order every
// recent list is sorted in: the rules by which the recent-files list blends the
// history index, the cloud history and the activity log's automatic saves without
// showing one save twice.
//
// All comparisons are exact bytes; "trimmed" is Unicode white space at both ends.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "history/records/recent_file_item.h"

namespace kelvo::history {

// Two automatic saves at most this far apart may be one save seen twice.
inline constexpr uint64_t kAutoSaveTwinWindowMs = 15'000;

// The item's identity keys: its id, then its trimmed cloudVersionId when that is
// present, not blank and different from the id.
std::vector<std::string> recent_item_keys(const RecentFileItem& item);

// The item's trimmed cloudVersionId when not blank; else its id when its trimmed
// source is "cloud"; else none.
std::optional<std::string> recent_item_cloud_version_id(const RecentFileItem& item);

// True when `a` and `b` stand for the same version of the same file: same driveId and
// fileName, and either a shared identity key, or both "auto_saved" with cloud version
// ids that both exist and agree, byte lengths that do not differ (when both are given
// and not 0) and times at most kAutoSaveTwinWindowMs apart. Symmetric.
bool recent_item_same_file(const RecentFileItem& a, const RecentFileItem& b);

// The identity keys of every item.
std::set<std::string> recent_items_key_set(const std::vector<RecentFileItem>& items);

// True when an automatic save (the event id, drive, file and time) is already in
// `items`: its id is in `keys`, or an item is recent_item_same_file with a local
// "auto_saved" item made of these values. Changes nothing.
bool recent_items_dedupe(const std::vector<RecentFileItem>& items, const std::set<std::string>& keys,
                         std::string_view drive_id, std::string_view file_name, std::string_view event_id,
                         uint64_t timestamp_ms);

// Sorts newest first, stably: timestampMs descending, then id descending (byte order,
// a longer id above its prefix).
void recent_items_sort(std::vector<RecentFileItem>& items);

// Sorted (recent_items_sort), keeping of each group of recent_item_same_file items
// only the first.
std::vector<RecentFileItem> recent_items_merge_cloud(std::vector<RecentFileItem> items);

// Completes each item in place: a blank branchType becomes the branch type of the
// trimmed branchId (or of "main"); more than one non-blank parent with a blank
// commitKind gives "merge"; reasonLabel becomes reason_label_or_default; the manifest
// id check (recent_item_check_manifest_id).
void recent_items_normalize(std::vector<RecentFileItem>& items);

}  // namespace kelvo::history
