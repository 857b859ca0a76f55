/*
 * Cleans single recent items and removes unwanted ones from the history index. The item functions
 * edit the optional members in place, and the list functions erase by exact text comparison.
 */
#include "history/recent_item_upkeep.h"

#include <algorithm>
#include <string>

#include "base/text.h"
#include "base/utf8.h"
#include "history/save_reasons.h"

namespace kelvo::history {
namespace {

bool is_manifest_id(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Only the item's text is trimmed and lowered, so the kind passed in must already be lower case.
bool kind_is(const RecentFileItem& item, std::string_view kind) {
  return item.kind && ascii_lower(trim_unicode_whitespace(*item.kind)) == kind;
}

}  // namespace

bool is_demo_drive_id(std::string_view drive_id) {
  return drive_id == "drive_local_demo" || drive_id == "drive_webdav_demo";
}

void recent_item_check_manifest_id(RecentFileItem& item) {
  if (item.manifest_id) {
    // Copied because the trimmed view would point into the very string that is assigned below.
    const std::string trimmed(trim_unicode_whitespace(*item.manifest_id));
    if (is_manifest_id(trimmed)) {
      item.manifest_id = trimmed;
    } else {
      item.manifest_id.reset();
    }
  }
  // Runs after the id check, since a delta whose manifest id was just rejected must lose its kind
  // as well. For a delta with manifest id "abc", both members end up absent.
  if (kind_is(item, "full_snapshot")) item.manifest_id.reset();
  if (kind_is(item, "delta") && !item.manifest_id) item.kind.reset();
}

void recent_items_drop_demo_drives(HistoryIndex& index) {
  std::erase_if(index.recent, [](const RecentFileItem& item) { return is_demo_drive_id(item.drive_id); });
}

void recent_items_remove_version(HistoryIndex& index, std::string_view drive_id,
                                 std::string_view file_name, std::string_view version_id) {
  std::erase_if(index.recent, [&](const RecentFileItem& item) {
    return item.drive_id == drive_id && item.file_name == file_name && item.id == version_id;
  });
}

void recent_item_clean_summary(RecentFileItem& item) {
  if (!item.summary) return;
  const std::string_view trimmed = trim_unicode_whitespace(*item.summary);
  // The reason check sees the trimmed text, so a reason code with spaces around it is dropped too.
  if (trimmed.empty() || is_known_save_reason(trimmed)) {
    item.summary.reset();
  } else {
    item.summary = std::string(trimmed);
  }
}

}  // namespace kelvo::history
