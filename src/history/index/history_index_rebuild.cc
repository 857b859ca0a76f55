/*
 * Fills gaps in the history index's recent list, either from a walk over the history documents or
 * from a list the caller hands in. Both routes key an item by drive id, file name and version id,
 * drop the keys already known, and end in the same merge, sort and cut. Writing goes through one
 * step that loads the index, lets a callback change it and saves only if the callback reports a
 * change. That step needs the history index lock: the full rebuild takes it itself, the smaller
 * addition relies on its caller.
 */
#include "history/index/history_index_rebuild.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/sub_folders.h"
#include "base/text.h"
#include "core/data_paths.h"
#include "history/documents/document_load.h"
#include "history/documents/internal_paths.h"
#include "history/index/history_index_file.h"
#include "history/index/history_index_lock.h"
#include "history/location/storage_pool_resolution.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

constexpr size_t kRecentKept = kHistoryIndexRecentKept;

// Uses lstat, so a symbolic link is judged as a link and refused, even when it points at a regular
// file; a missing path gives false too.
bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void newest_first_cut(std::vector<RecentFileItem>& items, size_t keep) {
  // Stability matters at the cut: items with equal times keep their order, so those already in the
  // index, which stand first, outlast newly added ones.
  std::stable_sort(items.begin(), items.end(),
                   [](const RecentFileItem& a, const RecentFileItem& b) { return a.timestamp_ms > b.timestamp_ms; });
  // Guarded because resize on a shorter list would pad it with default items.
  if (items.size() > keep) items.resize(keep);
}

// `added` put among the index's items, newest first, the oldest past the bound cut;
// how many were added.
size_t append_newest_first(HistoryIndex& index, std::vector<RecentFileItem> added) {
  // Taken before the items are moved out, and before the cut, so it can exceed the number that
  // stay in the index.
  const size_t count = added.size();
  if (count == 0) return 0;
  index.recent.insert(index.recent.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  newest_first_cut(index.recent, kRecentKept);
  return count;
}

}  // namespace

RecentFileItem recent_item_of_document_version(const LocalHistory& doc, const LocalHistoryVersion& v) {
  RecentFileItem item;
  item.id = v.id;
  item.drive_id = doc.drive_id;
  item.file_name = doc.file_name;
  item.reason = v.reason;
  item.timestamp_ms = v.timestamp_ms;
  item.saved_at_ms = v.saved_at_ms;
  item.reason_label = v.reason_label;
  if (!is_blank(v.risk_detail)) item.risk_detail = v.risk_detail;
  item.source = v.source ? *v.source : std::string("local");
  item.storage = v.storage ? *v.storage : RecentItemStorage{.type = "local"};
  item.pinned = v.pinned;
  item.is_milestone = v.is_milestone;
  if (v.milestone_title) item.milestone_title = *v.milestone_title;
  item.branch_id = v.branch_id;
  item.commit_kind = v.commit_kind;
  item.byte_length = v.size_bytes;
  if (v.storage_pool_id) item.storage_pool_id = *v.storage_pool_id;
  if (v.cloud_version_id) item.cloud_version_id = *v.cloud_version_id;
  item.note = v.note;
  item.tags = v.tags;
  return item;
}

void each_history_document(const fs::path& data_root, const std::function<void(const LocalHistory&)>& fn) {
  for (const fs::path& root : history_local_roots_with_recovery(data_root)) {
    auto drives = list_sub_folders(root);
    // A root or drive folder that cannot be listed is skipped, so one unavailable pool does not
    // stop the walk over the others.
    if (!drives.ok()) continue;
    for (const fs::path& drive : *drives) {
      auto files = list_sub_folder_names(drive);
      if (!files.ok()) continue;
      for (const std::string_view file_name : *files) {
        const fs::path path = drive / file_name / "history.json";
        if (!is_plain_file(path)) continue;
        auto doc = local_history_read_abs(path);
        if (!doc.ok() || is_internal_history_path(doc->file_name)) continue;
        fn(*doc);
      }
    }
  }
}

size_t history_index_add_document_versions(const fs::path& data_root, HistoryIndex& index) {
  std::set<RecentItemKey> known;
  // Seeded from the index and then extended during the walk, so a version found in two pools is
  // added once, from the first copy met.
  for (const RecentFileItem& item : index.recent) known.emplace(item.drive_id, item.file_name, item.id);
  std::vector<RecentFileItem> added;
  each_history_document(data_root, [&](const LocalHistory& doc) {
    for (const LocalHistoryVersion& v : doc.versions) {
      if (!known.emplace(doc.drive_id, doc.file_name, v.id).second) continue;
      added.push_back(recent_item_of_document_version(doc, v));
    }
    // Only the newest can stay: the list is kept short while the walk goes on.
    if (added.size() > 2 * kRecentKept) newest_first_cut(added, kRecentKept);
  });
  // Interim cuts run only between documents: with a bound of 5000, a list reaching 10,001 shrinks
  // to 5000, while one of 10,000 is left to grow.
  return append_newest_first(index, std::move(added));
}

size_t history_index_add_missing_items(HistoryIndex& index, std::vector<RecentFileItem> items) {
  std::set<RecentItemKey> known;
  for (const RecentFileItem& item : index.recent) known.emplace(item.drive_id, item.file_name, item.id);
  std::vector<RecentFileItem> added;
  std::set<RecentItemKey> added_keys;
  for (RecentFileItem& item : items) {
    // The emplace both tests and records the key, so a repeat within the given items is dropped as
    // well as one the index has.
    if (!known.emplace(item.drive_id, item.file_name, item.id).second) continue;
    // The key must be copied before the next line moves the item's strings away.
    added_keys.emplace(item.drive_id, item.file_name, item.id);
    added.push_back(std::move(item));
  }
  if (append_newest_first(index, std::move(added)) == 0) return 0;
  // Only those the cut kept: an item older than all the index keeps changes nothing.
  return static_cast<size_t>(std::count_if(index.recent.begin(), index.recent.end(), [&](const RecentFileItem& item) {
    // None of these keys was in the index before, so each match is a survivor of the cut. If the
    // index is full of newer items and one older item is given, the merge reports 1 but this count
    // is 0, and the caller then writes nothing.
    return added_keys.contains({item.drive_id, item.file_name, item.id});
  }));
}

namespace {

// The index (a missing one as the default), changed by `change`, and written when
// `change` says it changed it: the stable safety then when it was still the first-run
// status. Whether it was written. The caller holds the history index lock.
IoResult<bool> change_recent_locked(const fs::path& data_root, const std::function<bool(HistoryIndex&)>& change) {
  auto index = history_index_load(data_root);
  if (!index.ok()) {
    // Only a missing file may become a default index; any other load failure is returned, so an
    // index that could not be read is not overwritten.
    if (index.error().kind != IoErrorKind::not_found) return std::move(index).take_failure();
    index = history_index_default(now_ms());
  }
  // Returning here also means that a default index made for a missing file is not written unless
  // something was added to it.
  if (!change(*index)) return false;
  // The comparison value is built with the index's own update time, so a difference in time alone
  // cannot hide a first-run status.
  if (index->safety == safety_status_new(index->safety.last_updated_ms)) {
    index->safety = safety_status_after_save("saved", now_ms());
  }
  if (auto written = history_index_json_write(data_root, *index); !written.ok()) return std::move(written).take_failure();
  return true;
}

}  // namespace

IoResult<size_t> history_index_rebuild_recent(const fs::path& data_root) {
  // Held until the function returns, so the load, the document walk and the write form one step
  // for other holders of this lock.
  auto lock = history_index_lock(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  size_t added = 0;
  auto written = change_recent_locked(data_root, [&](HistoryIndex& index) {
    added = history_index_add_document_versions(data_root, index);
    return added != 0;
  });
  if (!written.ok()) return std::move(written).take_failure();
  return added;
}

IoResult<bool> history_index_add_recent_locked(const fs::path& data_root, std::vector<RecentFileItem> items) {
  // Leaves before the load, so an empty list costs no read of the index.
  if (items.empty()) return false;
  return change_recent_locked(
      data_root, [&](HistoryIndex& index) { return history_index_add_missing_items(index, std::move(items)) != 0; });
}

bool history_index_was_set_aside(const fs::path& data_root) {
  auto path = resolve_data_path(data_root, kHistoryIndexRel);
  if (!path.ok()) return false;
  std::error_code ec;
  fs::directory_iterator it(path->parent_path(), ec);
  if (ec) return false;
  const std::string name = path->filename().string();
  for (const auto& entry : it) {
    const std::string other = entry.path().filename().string();
    // The dot after the name keeps the live index file itself from matching.
    if (other.starts_with(name + ".corrupt.") || other.starts_with(name + ".oversized.")) return true;
  }
  return false;
}

}  // namespace kelvo::history
