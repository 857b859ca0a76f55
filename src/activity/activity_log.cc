/*
 * Keeps the activity log as one JSON file under the data root. Listing, appending and removing
 * take the log's lock, read the file through load_locked, change the entries in memory and write
 * the whole file back when something changed. Loading also repairs: an older array form is
 * migrated, and content that cannot be read as a log is moved aside in favour of an empty one.
 * Appends save the entries newest first and cut them to a fixed count. The helpers that load or
 * write the file take no lock themselves, so they belong under the lock their caller holds.
 */
#include "activity/activity_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <mutex>

#include "core/diagnostic_log.h"
#include "base/clock.h"
#include "base/file_lock.h"
#include "core/data_locks.h"
#include "core/json_file.h"
#include "base/move_aside.h"
#include "base/record_kit/json_writer.h"
#include "base/utf8.h"

namespace kelvo {

namespace {

// Held for every load (which may migrate or reset the file) and every
// load-change-save cycle, paired with the flock of the log's lock file so that other
// processes on the data root are excluded too. Innermost lock: nothing else is taken
// while it is held.
std::mutex& activity_mutex() {
  // One mutex serves the whole process, so logs under different data roots also wait for each
  // other. It is not recursive: a function holding it must not call another that locks the log.
  static std::mutex m;
  return m;
}

// Callers keep the result in a local until they return, so that load, change and save fall under
// one hold.
IoResult<ProcessFileLock> lock_log(const std::filesystem::path& root) {
  return ProcessFileLock::acquire(activity_mutex(), data_lock_file(root, "activity.json"));
}

// "act_<ms>_<n>" with n one more than the entry count, raised until no entry has the
// id (a full log or another process's entry of the same millisecond may hold it).
std::string next_entry_id(const std::vector<ActivityItem>& items, uint64_t at) {
  // With three entries at millisecond 1000 the first try is act_1000_4; if an entry has that id,
  // act_1000_5 follows. The list is finite, so the loop ends.
  size_t n = items.size() + 1;
  auto taken = [&](const std::string& id) {
    return std::any_of(items.begin(), items.end(), [&](const ActivityItem& i) { return i.id == id; });
  };
  std::string id;
  do {
    id = "act_" + std::to_string(at) + "_" + std::to_string(n++);
  } while (taken(id));
  return id;
}

ActivityFile empty_log() { return ActivityFile{1, {}}; }

// Gives the message just the file name of the backup, or the fallback text when the move returned
// no path.
std::string backup_label(const IoResult<std::filesystem::path>& backup, std::string_view fallback) {
  return backup.ok() ? backup->filename().string() : std::string(fallback);
}

// Needs the log's lock held, since it may move or rewrite the file. A missing file comes back as
// an error, which appends and removals treat as an empty log.
IoResult<ActivityFile> load_locked(const std::filesystem::path& root) {
  auto path = resolve_data_path(root, kActivityLogRel);
  if (!path.ok()) return std::move(path).take_failure();
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) return failure(IoError::from_errno(errno));
  // The size is checked before any content is read; a file of exactly the limit still passes. This
  // branch writes no fresh file, unlike the resets below, and leaves that to a later save.
  if (static_cast<uint64_t>(st.st_size) > kActivityLogMaxBytes) {
    auto backup = move_aside(*path, "oversized");
    std::cerr << "activity.json too large (" << st.st_size << " bytes), moved aside (backup="
              << backup_label(backup, "activity.json.oversized") << ")" << std::endl;
    return empty_log();
  }
  // The cap applies again to the read itself, because the file may have grown since the stat.
  auto bytes = read_file_capped(root, kActivityLogRel, kActivityLogMaxBytes);
  if (!bytes.ok() && is_not_a_regular_file(bytes.error())) {
    // A FIFO, device or link in its place: kept aside, and the log starts afresh.
    auto backup = move_aside(*path, "corrupt");
    std::cerr << "activity.json not_a_regular_file: reset to empty (backup="
              << backup_label(backup, "activity.json.corrupt") << ")" << std::endl;
    ActivityFile fresh = empty_log();
    (void)activity_json_write(root, kActivityLogRel, fresh);
    return fresh;
  }
  if (!bytes.ok()) return std::move(bytes).take_failure();

  // The current form is tried first, then the bare array of entries; only text that fits neither
  // counts as corrupt.
  if (auto current = kit::read_json_text<ActivityFile>(*bytes); current.ok()) {
    return std::move(current).value();
  }
  if (auto legacy = kit::read_json_text<std::vector<ActivityItem>>(*bytes); legacy.ok()) {
    diagnostic_log_at(root, "[activity] activity.json legacy array form: migrated (" + std::to_string(legacy->size()) +
                                " items)");
    // A failed write is ignored here: the caller still gets the migrated entries, and the array
    // left on disk can be migrated at the next load.
    ActivityFile migrated{1, std::move(legacy).value()};
    (void)activity_json_write(root, kActivityLogRel, migrated);
    return migrated;
  }
  auto backup = move_aside(*path, "corrupt");
  std::cerr << "activity.json invalid_json: reset to empty (backup="
            << backup_label(backup, "activity.json.corrupt") << ")" << std::endl;
  ActivityFile fresh = empty_log();
  (void)activity_json_write(root, kActivityLogRel, fresh);
  return fresh;
}

// Stability matters: entries of the same millisecond keep their relative order, which the appends
// rely on when they insert new entries in front.
void sort_newest_first(std::vector<ActivityItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const ActivityItem& a, const ActivityItem& b) { return a.at_ms > b.at_ms; });
}

// A scalar has depth 0, an empty object 1, and {"a":[1]} 2: the array gives 1 and the object
// around it adds one.
size_t json_depth(const nlohmann::json& v) {
  if (!v.is_structured()) return 0;
  size_t deepest = 0;
  for (const auto& e : v) deepest = std::max(deepest, json_depth(e));
  return deepest + 1;
}

// The value must be a string equal byte for byte; a missing key or a number never matches. The
// object check comes before the lookup, as meta may be null or any other JSON value.
bool is_auto_saved_with(const ActivityItem& item, std::string_view key, std::string_view value) {
  if (item.kind != "history.auto_saved" || !item.meta.is_object()) return false;
  auto it = item.meta.find(std::string(key));
  return it != item.meta.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// Removes the matching entries and rewrites the file when any was removed.
template <class Pred>
IoResult<size_t> remove_entries(const std::filesystem::path& root, Pred matches) {
  auto lock = lock_log(root);
  if (!lock.ok()) return std::move(lock).take_failure();
  auto loaded = load_locked(root);
  if (!loaded.ok()) {
    // No log means nothing to remove, so this is a success with 0 and the file is not created.
    if (loaded.error().kind == IoErrorKind::not_found) return size_t{0};
    return std::move(loaded).take_failure();
  }
  ActivityFile file = std::move(loaded).value();
  size_t before = file.items.size();
  std::erase_if(file.items, matches);
  size_t removed = before - file.items.size();
  if (removed == 0) return size_t{0};
  auto written = activity_json_write(root, kActivityLogRel, file);
  if (!written.ok()) return std::move(written).take_failure();
  return removed;
}

}  // namespace

// Takes no lock, because the functions here call it while they already hold the log's lock.
IoStatus activity_json_write(const std::filesystem::path& root, std::string_view rel,
                             const ActivityFile& file) {
  return write_json_atomic(root, rel, file);
}

IoStatus activity_log_ensure(const std::filesystem::path& root) {
  auto lock = lock_log(root);
  if (!lock.ok()) return std::move(lock).take_failure();
  auto path = resolve_data_path(root, kActivityLogRel);
  if (!path.ok()) return std::move(path).take_failure();
  struct stat st;
  // lstat does not follow links, so whatever stands at the path counts as present, even a link or
  // a FIFO. Only a missing path gets an empty log; judging the content is left to the load.
  if (::lstat(path->c_str(), &st) == 0) return {};
  if (errno != ENOENT) return failure(IoError::from_errno(errno));
  return activity_json_write(root, kActivityLogRel, empty_log());
}

IoResult<ActivityFile> activity_log_load(const std::filesystem::path& root) {
  auto lock = lock_log(root);
  if (!lock.ok()) return std::move(lock).take_failure();
  return load_locked(root);
}

// Returns whether anything changed, so that callers can skip a needless write.
bool activity_log_normalize(ActivityFile& file) {
  bool changed = false;
  if (file.items.size() > kActivityMaxEntries) {
    // Cuts the tail in the order the entries stand, without sorting first; in a file saved newest
    // first these are the oldest.
    file.items.resize(kActivityMaxEntries);
    changed = true;
  }
  for (auto& item : file.items) {
    if (item.id.size() > 512) {
      item.id = truncate_utf8_to(item.id, 512);
      changed = true;
    }
    if (item.kind.size() > 256) {
      item.kind = truncate_utf8_to(item.kind, 256);
      changed = true;
    }
    // The size is that of the compact JSON text. An oversized meta becomes null as a whole rather
    // than being cut, and the entry itself stays.
    if (!item.meta.is_null() && kit::compact_json(item.meta).size() > kActivityMetaMaxBytes) {
      item.meta = nullptr;
      changed = true;
    }
  }
  return changed;
}

IoResult<std::vector<ActivityItem>> activity_log_list(const std::filesystem::path& root,
                                                      uint32_t limit) {
  auto lock = lock_log(root);
  if (!lock.ok()) return std::move(lock).take_failure();
  auto loaded = load_locked(root);
  if (!loaded.ok()) return std::move(loaded).take_failure();
  ActivityFile file = std::move(loaded).value();
  // Saved before the sort and the limit, so a short listing never shortens the file. A failed save
  // does not spoil the listing.
  if (activity_log_normalize(file)) (void)activity_json_write(root, kActivityLogRel, file);
  sort_newest_first(file.items);
  if (file.items.size() > limit) file.items.resize(limit);
  return std::move(file.items);
}

namespace {

// The log as an append finds it under the log's lock: a missing log is an empty one.
IoResult<ActivityFile> load_or_empty_locked(const std::filesystem::path& root) {
  auto loaded = load_locked(root);
  if (loaded.ok() || loaded.error().kind != IoErrorKind::not_found) return loaded;
  return empty_log();
}

}  // namespace

IoResult<ActivityItem> activity_log_append(const std::filesystem::path& root, std::string_view kind,
                                           nlohmann::json meta) {
  // A meta the reader would refuse would make the whole log unreadable next time.
  if (json_depth(meta) > kActivityMetaMaxDepth) meta = nullptr;

  auto lock = lock_log(root);
  if (!lock.ok()) return std::move(lock).take_failure();
  auto loaded = load_or_empty_locked(root);
  if (!loaded.ok()) return std::move(loaded).take_failure();
  ActivityFile file = std::move(loaded).value();
  // Runs before the new id is chosen, so the id is compared with the existing ids as they will be
  // saved.
  if (activity_log_normalize(file)) (void)activity_json_write(root, kActivityLogRel, file);

  // The time is taken under the lock, after any wait for other appenders. The sort below still
  // matters when the clock was set back and older entries carry later times.
  uint64_t at = now_ms();
  ActivityItem item{next_entry_id(file.items, at), at, std::string(kind), std::move(meta)};
  // In front before the sort: newest first also among entries of one millisecond.
  file.items.insert(file.items.begin(), item);
  sort_newest_first(file.items);
  // The cap is applied after the insertion, so a full log loses its last entry to make room.
  if (file.items.size() > kActivityMaxEntries) file.items.resize(kActivityMaxEntries);
  auto written = activity_json_write(root, kActivityLogRel, file);
  if (!written.ok()) return std::move(written).take_failure();
  return item;
}

// Writes the batch under one hold of the lock and with a single save, so a failed save stores none
// of its entries.
IoStatus activity_log_append_many(const std::filesystem::path& root,
                                  std::vector<std::pair<std::string, nlohmann::json>> entries) {
  if (entries.empty()) return {};
  auto lock = lock_log(root);
  if (!lock.ok()) return std::move(lock).take_failure();
  auto loaded = load_or_empty_locked(root);
  if (!loaded.ok()) return std::move(loaded).take_failure();
  ActivityFile file = std::move(loaded).value();
  (void)activity_log_normalize(file);
  // Only the newest kActivityMaxEntries can stay: older ones of the batch are not made.
  const size_t skip = entries.size() > kActivityMaxEntries ? entries.size() - kActivityMaxEntries : 0;
  // For a batch three over the cap, skip is 3 and the loop starts at the fourth entry.
  std::vector<ActivityItem> added;
  for (size_t i = skip; i < entries.size(); ++i) {
    nlohmann::json meta = std::move(entries[i].second);
    if (json_depth(meta) > kActivityMetaMaxDepth) meta = nullptr;
    const uint64_t at = now_ms();
    ActivityItem item{next_entry_id(file.items, at), at, std::move(entries[i].first), std::move(meta)};
    // Entries join the list for a moment so that the next id sees them: two existing entries and a
    // batch of three within millisecond 1000 give act_1000_3, _4 and _5, if those are free. The
    // resize below takes them off again, and the reverse insertion puts _5 in front.
    file.items.push_back(item);  // its id is taken
    added.push_back(std::move(item));
  }
  // Newest first, also among entries of one millisecond: the batch's last entry leads.
  file.items.resize(file.items.size() - added.size());
  file.items.insert(file.items.begin(), std::make_move_iterator(added.rbegin()), std::make_move_iterator(added.rend()));
  sort_newest_first(file.items);
  if (file.items.size() > kActivityMaxEntries) file.items.resize(kActivityMaxEntries);
  // This save also stores what normalising changed, which is why its result needed no check above.
  return activity_json_write(root, kActivityLogRel, file);
}

void activity_log_append_best_effort(const std::filesystem::path& root, std::string_view kind,
                                     nlohmann::json meta) {
  auto appended = activity_log_append(root, kind, std::move(meta));
  if (!appended.ok()) {
    // The failure goes to stderr and no further, so the caller's own work goes on. The message
    // names only the kind, as meta has been moved away.
    std::cerr << "[activity] cannot record " << kind << ": " << io_error_code(appended.error())
              << std::endl;
  }
}

// Does not load first, so clearing involves no migration and no moving aside of the old content.
IoStatus activity_log_clear(const std::filesystem::path& root) {
  auto lock = lock_log(root);
  if (!lock.ok()) return std::move(lock).take_failure();
  return activity_json_write(root, kActivityLogRel, empty_log());
}

IoResult<size_t> activity_log_retain(const std::filesystem::path& root, std::string_view drive_id,
                                     std::string_view file_name) {
  // Removes the matching entries, rather than keeping them: automatic saves whose drive and file
  // name both match. Entries of other kinds stay.
  return remove_entries(root, [&](const ActivityItem& item) {
    return is_auto_saved_with(item, "driveId", drive_id) &&
           is_auto_saved_with(item, "fileName", file_name);
  });
}

IoResult<size_t> activity_log_remove_matching(const std::filesystem::path& root,
                                              std::string_view history_event_id) {
  std::string_view id = trim_unicode_whitespace(history_event_id);
  // A blank id returns before the lock is taken; otherwise it would match entries that store an
  // empty id.
  if (id.empty()) return size_t{0};
  return remove_entries(root, [&](const ActivityItem& item) {
    return is_auto_saved_with(item, "historyEventId", id);
  });
}

// Gives the bare array of entries, without the enclosing record that the log file has.
std::string activity_items_to_json_compact(const std::vector<ActivityItem>& items) {
  return kit::to_json_compact(items);
}

}  // namespace kelvo
