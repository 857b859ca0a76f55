/*
 * Decides when two recent items describe the same save, and sorts, merges and normalizes lists of
 * them on that basis. recent_item_same_file first looks for a shared key from recent_item_keys,
 * then tries a looser match for auto-saves by cloud id, length and time. recent_items_merge_cloud
 * applies that test between the items of one list, and recent_items_dedupe applies it between a
 * list and one new event. No state is kept between calls.
 */
#include "history/recent_item_identity.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"
#include "history/branch_ids.h"
#include "history/recent_item_upkeep.h"
#include "history/save_reasons.h"

namespace kelvo::history {

namespace {

constexpr std::string_view kAutoSaved = "auto_saved";

std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_unicode_whitespace(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Compares across kinds of id: a local item whose cloud version id is "v9" matches a cloud item
// whose own id is "v9".
bool share_a_key(const RecentFileItem& a, const RecentFileItem& b) {
  const std::vector<std::string> ka = recent_item_keys(a);
  const std::vector<std::string> kb = recent_item_keys(b);
  for (const std::string& x : ka) {
    if (std::find(kb.begin(), kb.end(), x) != kb.end()) return true;
  }
  return false;
}

// A missing or zero length counts as unknown and does not tell items apart: 400 and 500 differ, 0
// and 500 do not.
bool lengths_differ(const RecentFileItem& a, const RecentFileItem& b) {
  return a.byte_length && b.byte_length && *a.byte_length != 0 && *b.byte_length != 0 &&
         *a.byte_length != *b.byte_length;
}

// The larger value comes first because an unsigned 3 - 5 would wrap to a huge number.
uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

std::vector<std::string> recent_item_keys(const RecentFileItem& item) {
  std::vector<std::string> keys{item.id};
  // The id is used as it stands, while the cloud id is trimmed and added only when it differs, so
  // the list holds one or two distinct keys.
  if (std::optional<std::string> cloud = trimmed_non_blank(item.cloud_version_id); cloud && *cloud != item.id) {
    keys.push_back(std::move(*cloud));
  }
  return keys;
}

std::optional<std::string> recent_item_cloud_version_id(const RecentFileItem& item) {
  if (std::optional<std::string> cloud = trimmed_non_blank(item.cloud_version_id)) return cloud;
  // An item from the cloud may carry no separate cloud id; its own id then serves as one.
  if (item.source && trim_unicode_whitespace(*item.source) == "cloud") return item.id;
  return std::nullopt;
}

bool recent_item_same_file(const RecentFileItem& a, const RecentFileItem& b) {
  if (a.drive_id != b.drive_id || a.file_name != b.file_name) return false;
  if (share_a_key(a, b)) return true;
  // Saves with another reason match by key alone, however close in time they are.
  if (a.reason != b.reason || a.reason != kAutoSaved) return false;
  const std::optional<std::string> ca = recent_item_cloud_version_id(a);
  const std::optional<std::string> cb = recent_item_cloud_version_id(b);
  // Two auto-saves without a cloud id are separate local saves. With one cloud id between them,
  // they may be the local and cloud rows of one save.
  if (!ca && !cb) return false;
  if (ca && cb && *ca != *cb) return false;
  if (lengths_differ(a, b)) return false;
  return distance(a.timestamp_ms, b.timestamp_ms) <= kAutoSaveTwinWindowMs;
}

std::set<std::string> recent_items_key_set(const std::vector<RecentFileItem>& items) {
  std::set<std::string> keys;
  for (const RecentFileItem& item : items) {
    for (std::string& key : recent_item_keys(item)) keys.insert(std::move(key));
  }
  return keys;
}

bool recent_items_dedupe(const std::vector<RecentFileItem>& items, const std::set<std::string>& keys,
                         std::string_view drive_id, std::string_view file_name, std::string_view event_id,
                         uint64_t timestamp_ms) {
  // A known id settles it whatever the drive and file name; the probe below compares those too.
  if (keys.contains(std::string(event_id))) return true;
  RecentFileItem probe;
  probe.id = std::string(event_id);
  probe.drive_id = std::string(drive_id);
  probe.file_name = std::string(file_name);
  probe.timestamp_ms = timestamp_ms;
  probe.reason = std::string(kAutoSaved);
  // The probe has no cloud id, so without a shared key it can match only an auto-save that has
  // one.
  probe.source = "local";
  return std::any_of(items.begin(), items.end(),
                     [&](const RecentFileItem& item) { return recent_item_same_file(item, probe); });
}

void recent_items_sort(std::vector<RecentFileItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const RecentFileItem& a, const RecentFileItem& b) {
    if (a.timestamp_ms != b.timestamp_ms) return a.timestamp_ms > b.timestamp_ms;
    return a.id > b.id;  // byte order; a longer id is above its prefix
  });
}

std::vector<RecentFileItem> recent_items_merge_cloud(std::vector<RecentFileItem> items) {
  // Newest first, so that of two matching items the newer is kept.
  recent_items_sort(items);
  std::vector<RecentFileItem> kept;
  kept.reserve(items.size());
  for (RecentFileItem& item : items) {
    // Compares with kept items only. If A matches B and B matches C but A does not match C, B is
    // dropped and C stays.
    const bool twin = std::any_of(kept.begin(), kept.end(),
                                  [&](const RecentFileItem& k) { return recent_item_same_file(k, item); });
    if (!twin) kept.push_back(std::move(item));
  }
  return kept;
}

void recent_items_normalize(std::vector<RecentFileItem>& items) {
  for (RecentFileItem& item : items) {
    if (!item.branch_type || is_blank(*item.branch_type)) {
      const std::optional<std::string> branch = trimmed_non_blank(item.branch_id);
      item.branch_type = std::string(branch_type_of(branch ? *branch : std::string("main")));
    }
    // Blank parent ids are not counted: "a", " ", "b" makes a merge, "a", "" does not.
    const auto parents = std::count_if(item.parent_ids.begin(), item.parent_ids.end(),
                                       [](const std::string& p) { return !is_blank(p); });
    if (parents > 1 && (!item.commit_kind || is_blank(*item.commit_kind))) item.commit_kind = "merge";
    item.reason_label = reason_label_or_default(item.reason, item.reason_label);
    recent_item_check_manifest_id(item);
  }
}

}  // namespace kelvo::history
