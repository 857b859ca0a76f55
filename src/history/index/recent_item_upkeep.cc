/*
 * Normalises single recent-file items in place and filters lists of them by drive, reason and file
 * name. The removals run through std::erase_if, so an empty list passes through unchanged. The
 * demo-drive and artifact tests are shared by the filters on the stored index and those on plain
 * lists, so both sides agree on what goes. Nothing here locks or writes the index file, so a
 * caller that changes an index does both itself. Taking a version out and putting it back are a
 * pair joined by the recorded places.
 */
#include "history/index/recent_item_upkeep.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "drives/drive_registry.h"
#include "history/documents/internal_paths.h"
#include "history/versions/save_reasons.h"
#include "history/versions/version_paths.h"

namespace kelvo::history {
namespace {

bool is_manifest_id(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Compared without trimming or case folding, unlike the two figma reasons, so a reason of "
// live_guard" with a leading space is kept.
constexpr std::string_view kLiveGuardReason = "live_guard";

// Only the item's side is trimmed and lowered, so `kind` must be passed in lower case: " Delta "
// matches "delta". An absent kind matches nothing.
bool kind_is(const RecentFileItem& item, std::string_view kind) {
  return item.kind && ascii_lower(trim_unicode_whitespace(*item.kind)) == kind;
}

}  // namespace

bool is_demo_drive_id(std::string_view drive_id) {
  return drive_id == "drive_local_demo" || drive_id == "drive_webdav_demo";
}

bool recent_item_is_artifact(const RecentFileItem& item) {
  if (is_internal_history_path(item.file_name) || is_editor_temp_file_name(item.file_name) ||
      is_figma_snapshot_path(item.file_name)) {
    return true;
  }
  const std::string_view reason = trim_unicode_whitespace(item.reason);
  return reason == "figma_snapshot" || reason == "figma_preview";
}

void recent_item_check_manifest_id(RecentFileItem& item) {
  if (item.manifest_id) {
    const std::string trimmed(trim_unicode_whitespace(*item.manifest_id));
    if (is_manifest_id(trimmed)) {
      item.manifest_id = trimmed;
    } else {
      item.manifest_id.reset();
    }
  }
  // These two steps follow the id check because the second depends on its result. A "delta" with a
  // 63-character id has lost the id by now, so it loses its kind as well.
  if (kind_is(item, "full_snapshot")) item.manifest_id.reset();
  if (kind_is(item, "delta") && !item.manifest_id) item.kind.reset();
}

void recent_items_drop_demo_drives(HistoryIndex& index) {
  std::erase_if(index.recent, [](const RecentFileItem& item) { return is_demo_drive_id(item.drive_id); });
}

bool recent_items_hold_demo_drives(const std::vector<RecentFileItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const RecentFileItem& item) { return is_demo_drive_id(item.drive_id); });
}

void recent_items_drop_live_guard(HistoryIndex& index) {
  std::erase_if(index.recent, [](const RecentFileItem& item) { return item.reason == kLiveGuardReason; });
}

void recent_items_drop_artifacts_and_drives(HistoryIndex& index, const std::set<std::string>& drive_ids) {
  std::erase_if(index.recent, [&](const RecentFileItem& item) {
    return recent_item_is_artifact(item) || drive_ids.contains(item.drive_id);
  });
}

void recent_items_drop_artifacts(std::vector<RecentFileItem>& items) {
  std::erase_if(items, [](const RecentFileItem& item) { return recent_item_is_artifact(item); });
}

void recent_items_retain_real_saves(std::vector<RecentFileItem>& items) {
  std::erase_if(items, [](const RecentFileItem& item) {
    return !local_drive_item_reason_filter(item.drive_id, item.reason);
  });
}

bool recent_item_collected(const RecentFileItem& item) {
  return !is_demo_drive_id(item.drive_id) && item.reason != kLiveGuardReason;
}

std::vector<RecentFileItem> recent_items_collect_filtered(std::vector<RecentFileItem> items) {
  std::erase_if(items, [](const RecentFileItem& item) { return !recent_item_collected(item); });
  return items;
}

std::vector<RecentFileItem> recent_items_of_drive(std::vector<RecentFileItem> items, std::string_view drive_id) {
  // A shortcut: the collecting filter below would drop a demo drive's items anyway.
  if (is_demo_drive_id(drive_id)) return {};
  std::erase_if(items, [&](const RecentFileItem& item) { return item.drive_id != drive_id; });
  return recent_items_collect_filtered(std::move(items));
}

std::set<std::string> cloud_history_drive_ids(const std::vector<Drive>& drives) {
  std::set<std::string> ids;
  for (const Drive& drive : drives) {
    if (drive_is_cloud_history(drive)) ids.insert(drive.id);
  }
  return ids;
}

// The texts must not view strings inside index.recent, because items are moved while the loop
// still compares. With A X B X C and X matching, it returns (1, X) and (3, X) and leaves A B C.
RecentItemsTaken recent_items_take_version(HistoryIndex& index, std::string_view drive_id,
                                           std::string_view file_name, std::string_view version_id) {
  RecentItemsTaken taken;
  size_t kept = 0;
  for (size_t at = 0; at < index.recent.size(); ++at) {
    RecentFileItem& item = index.recent[at];
    if (item.drive_id == drive_id && item.file_name == file_name && item.id == version_id) {
      taken.emplace_back(at, std::move(item));
    } else {
      // The test avoids moving an item onto itself, which could lose its contents.
      if (kept != at) index.recent[kept] = std::move(item);
      ++kept;
    }
  }
  index.recent.resize(kept);
  return taken;
}

void recent_items_put_back(HistoryIndex& index, RecentItemsTaken taken) {
  // Places must come in ascending order, as the take produces them: A B C becomes A X B C, then A
  // X B X C. In reverse order the second X would end up last.
  for (auto& [place, item] : taken) {
    const size_t at = std::min(place, index.recent.size());
    index.recent.insert(index.recent.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
  }
}

void recent_item_clean_summary(RecentFileItem& item) {
  if (!item.summary) return;
  const std::string_view trimmed = trim_unicode_whitespace(*item.summary);
  if (trimmed.empty() || is_known_save_reason(trimmed)) {
    item.summary.reset();
  } else {
    // The new string is built before the assignment because `trimmed` may view the text being
    // replaced.
    item.summary = std::string(trimmed);
  }
}

}  // namespace kelvo::history
