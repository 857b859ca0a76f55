/*
 * Decides when two recent-file items are one version seen twice, and sorts, merges and completes
 * lists of them. Two tests feed every verdict: a shared identity key, or automatic saves close in
 * time with compatible cloud ids and lengths. The pairwise check and the merge both apply them
 * within one drive and file, the merge after sorting newest first because its scan and its choice
 * of survivor depend on that order. No state is kept between calls.
 */
#include "history/index/recent_item_identity.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "history/branches/branch_ids.h"
#include "history/index/recent_item_upkeep.h"
#include "history/versions/save_reasons.h"

namespace kelvo::history {

namespace {

constexpr std::string_view kAutoSaved = "auto_saved";

std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_unicode_whitespace(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// An absent or zero length counts as unknown, so it never rules a pair out: 0 against 120 does not
// differ, 100 against 120 does.
bool lengths_differ(const RecentFileItem& a, const RecentFileItem& b) {
  return a.byte_length && b.byte_length && *a.byte_length != 0 && *b.byte_length != 0 &&
         *a.byte_length != *b.byte_length;
}

// The larger value is always the minuend, since an unsigned subtraction the other way would wrap
// to a huge number.
uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// The second identity key: the trimmed cloudVersionId when present, not blank and not
// the id; empty otherwise.
std::string_view second_key(const RecentFileItem& item) {
  if (!item.cloud_version_id) return {};
  std::string_view cloud = trim_unicode_whitespace(*item.cloud_version_id);
  return cloud == item.id ? std::string_view() : cloud;
}

// The non-empty checks matter: without them two items that both lack a second key would match on
// the empty string. The keys are views into the items' own strings, so nothing is copied.
bool share_a_key(const RecentFileItem& a, const RecentFileItem& b) {
  const std::string_view a2 = second_key(a);
  const std::string_view b2 = second_key(b);
  if (a.id == b.id || (!b2.empty() && a.id == b2)) return true;
  return !a2.empty() && (a2 == b.id || a2 == b2);
}

// Steps 3 to 6 of the twin rule: two automatic saves seen twice.
bool auto_save_twins(const RecentFileItem& a, const RecentFileItem& b) {
  if (a.reason != b.reason || a.reason != kAutoSaved) return false;
  const std::optional<std::string> ca = recent_item_cloud_version_id(a);
  const std::optional<std::string> cb = recent_item_cloud_version_id(b);
  // One cloud id is enough to go on; two saves without any are told apart by id alone, however
  // close in time.
  if (!ca && !cb) return false;
  if (ca && cb && *ca != *cb) return false;
  if (lengths_differ(a, b)) return false;
  return distance(a.timestamp_ms, b.timestamp_ms) <= kAutoSaveTwinWindowMs;
}

}  // namespace

std::vector<std::string> recent_item_keys(const RecentFileItem& item) {
  std::vector<std::string> keys{item.id};
  if (std::optional<std::string> cloud = trimmed_non_blank(item.cloud_version_id); cloud && *cloud != item.id) {
    keys.push_back(std::move(*cloud));
  }
  return keys;
}

std::optional<std::string> recent_item_cloud_version_id(const RecentFileItem& item) {
  if (std::optional<std::string> cloud = trimmed_non_blank(item.cloud_version_id)) return cloud;
  if (item.source && trim_unicode_whitespace(*item.source) == "cloud") return item.id;
  return std::nullopt;
}

bool recent_item_same_file(const RecentFileItem& a, const RecentFileItem& b) {
  if (a.drive_id != b.drive_id || a.file_name != b.file_name) return false;
  return share_a_key(a, b) || auto_save_twins(a, b);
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
  // This lookup ignores drive and file, so an id known anywhere in the set answers at once.
  if (keys.contains(std::string(event_id))) return true;
  // The probe carries no cloud id or length, so a match by time needs a listed item that has a
  // cloud id itself.
  RecentFileItem probe;
  probe.id = std::string(event_id);
  probe.drive_id = std::string(drive_id);
  probe.file_name = std::string(file_name);
  probe.timestamp_ms = timestamp_ms;
  probe.reason = std::string(kAutoSaved);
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

// Each item is compared with kept ones only, so a dropped twin neither adds its keys nor extends
// the window. With otherwise matching automatic saves at 40, 30 and 20 seconds, the second falls
// to the first, 10 seconds away, but the third stays, being 20 seconds from it.
std::vector<RecentFileItem> recent_items_merge_cloud(std::vector<RecentFileItem> items) {
  recent_items_sort(items);
  // Twins share the drive and the file: each file's kept items are looked at alone,
  // their keys through a set; automatic saves, kept newest first, only within the
  // twin window (the list is sorted, so the scan stops at the first one too new).
  struct FileKept {
    std::set<std::string> keys;
    std::vector<size_t> auto_saves;  // indexes into `kept`
  };
  std::map<std::pair<std::string, std::string>, FileKept> files;
  std::vector<RecentFileItem> kept;
  kept.reserve(items.size());
  for (RecentFileItem& item : items) {
    FileKept& file = files[{item.drive_id, item.file_name}];
    const std::vector<std::string> keys = recent_item_keys(item);
    bool twin = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return file.keys.contains(k); });
    if (!twin && item.reason == kAutoSaved) {
      for (auto it = file.auto_saves.rbegin(); it != file.auto_saves.rend(); ++it) {
        const RecentFileItem& other = kept[*it];
        // Sorting guarantees that the kept item is not older, so this unsigned difference cannot
        // wrap.
        if (other.timestamp_ms - item.timestamp_ms > kAutoSaveTwinWindowMs) break;
        if (auto_save_twins(other, item)) {
          twin = true;
          break;
        }
      }
    }
    if (twin) continue;
    file.keys.insert(keys.begin(), keys.end());
    // The index is taken before the push, when the size is still the position the item will get.
    if (item.reason == kAutoSaved) file.auto_saves.push_back(kept.size());
    kept.push_back(std::move(item));
  }
  return kept;
}

void recent_items_normalize(std::vector<RecentFileItem>& items) {
  for (RecentFileItem& item : items) {
    if (!item.branch_type || is_blank(*item.branch_type)) {
      const std::optional<std::string> branch = trimmed_non_blank(item.branch_id);
      item.branch_type = std::string(branch_type_of(branch ? *branch : std::string("main")));
    }
    // Blank parent ids are not counted, so one real parent beside a blank one does not make a
    // merge; a commit kind already given is left alone.
    const auto parents = std::count_if(item.parent_ids.begin(), item.parent_ids.end(),
                                       [](const std::string& p) { return !is_blank(p); });
    if (parents > 1 && (!item.commit_kind || is_blank(*item.commit_kind))) item.commit_kind = "merge";
    item.reason_label = reason_label_or_default(item.reason, item.reason_label);
    recent_item_check_manifest_id(item);
  }
}

}  // namespace kelvo::history
