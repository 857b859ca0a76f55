#include "capture/unsynced_captures.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "capture/checkpoint_decisions.h"
#include "capture/delta_capture.h"
#include "core/data_paths.h"
#include "core/diagnostic_log.h"
#include "core/json_file.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_history.h"
#include "history/documents/file_key.h"
#include "history/hooks/archive_hooks.h"
#include "history/hooks/pending_replay_hooks.h"
#include "history/index/history_index_file.h"
#include "history/index/history_index_lock.h"
#include "history/index/history_index_rebuild.h"
#include "history/index/recent_item_upkeep.h"
#include "history/location/storage_pools_config.h"
#include "history/versions/timeline_events.h"
#include "history/versions/version_lookups.h"
#include "history/versions/version_read_content.h"

namespace kelvo::capture {
namespace {

using history::LocalHistory;
using history::LocalHistoryVersion;

// Whether the stored content of `version` is on the disk whole: what a read gives
// (checked against the stored hash as every read is) hashes to the stored hash. A
// version without stored content, or without a hash to check, has nothing to lose.
bool content_reached_disk(const AppState& state, const LocalHistory& doc, const LocalHistoryVersion& version,
                          const history::HistoryStoragePoolsConfig& pools) {
  if (version.snapshot_rel.empty() || !version.content_hash || version.content_hash->empty()) return true;
  auto ref = history::resolve_version_snapshot(state.root, doc, doc.drive_id, doc.file_name, version.id);
  if (!ref.ok()) return false;
  const std::string content = history::version_read_content(state, *ref, std::nullopt, version.size_bytes, pools);
  return content.size() == version.size_bytes && content_hash_hex(content) == *version.content_hash;
}

// The versions of `doc` a cut-short batch may have written: from `from_ms` on, and the
// newest.
std::vector<const LocalHistoryVersion*> versions_to_check(const LocalHistory& doc, uint64_t from_ms) {
  std::vector<const LocalHistoryVersion*> out;
  const LocalHistoryVersion* newest = nullptr;
  for (const LocalHistoryVersion& version : doc.versions) {
    if (version.timestamp_ms >= from_ms) out.push_back(&version);
    if (newest == nullptr || version.timestamp_ms > newest->timestamp_ms) newest = &version;
  }
  if (newest != nullptr && std::find(out.begin(), out.end(), newest) == out.end()) out.push_back(newest);
  return out;
}

// What the index is to be told of the files checked: a flush cut short may have left
// their documents written and the index, which it writes last, without their items.
struct IndexMend {
  std::vector<history::RecentFileItem> items;  // of the versions checked that stay
  bool changed = false;                        // items of versions taken out were taken out
};

// The recent items one version's take left, in the order they were taken: each take's
// places are of the list the takes before it left, so they go back last first.
using LostItemsTaken = std::vector<history::RecentItemsTaken>;

// Takes the recent items of `lost` out of the index and writes it, before the versions
// leave their document (a back-fill never finds an item its document lacks); the caller
// holds the history index lock. Nothing when the index cannot be read or written: the
// versions then stay in their document too.
std::optional<LostItemsTaken> take_lost_items(const AppState& state, const LocalHistory& doc,
                                              const std::vector<std::string>& lost) {
  auto index = history::history_index_load(state.root);
  if (!index.ok()) return std::nullopt;
  LostItemsTaken taken;
  bool any = false;
  for (const std::string& id : lost) {
    taken.push_back(history::recent_items_take_version(*index, doc.drive_id, doc.file_name, id));
    any = any || !taken.back().empty();
  }
  if (!any) return LostItemsTaken{};
  if (auto written = history::history_index_json_write(state.root, *index); !written.ok()) {
    std::cerr << "[capture] versions cut short by an unclean end not taken out, the history index not written: "
              << doc.file_name << ": " << io_error_code(written.error()) << std::endl;
    return std::nullopt;
  }
  return taken;
}

// Puts back the items take_lost_items took, the last take first; the caller has held the
// history index lock since. Failures are ignored.
void put_back_lost_items(const AppState& state, LostItemsTaken taken) {
  if (taken.empty()) return;
  auto index = history::history_index_load(state.root);
  if (!index.ok()) return;
  for (auto group = taken.rbegin(); group != taken.rend(); ++group)
    history::recent_items_put_back(*index, std::move(*group));
  (void)history::history_index_json_write(state.root, *index);
}

// The stamp of the file's document at its current path, if it has one.
std::optional<history::HistoryDocumentStamp> current_document_stamp(const AppState& state, const UnsyncedCaptureFile& file) {
  auto path = resolve_data_path(state.root, history::local_history_rel_path(file.drive_id, file.file_name));
  if (!path.ok()) return std::nullopt;
  return history::history_document_stamp_at(*path);
}

// The recent item of `version` of `doc`, as its capture made it.
history::RecentFileItem item_of(const LocalHistory& doc, const LocalHistoryVersion& version) {
  history::RecentFileItem item = history::recent_item_of_document_version(doc, version);
  recent_item_from_version(doc, item);
  return item;
}

// What the check of one file did.
struct FileChecked {
  size_t taken_out = 0;   // versions taken out of its document
  bool finished = true;   // false when its document could not be opened or saved
};

// Checks and mends one file's history. The items of
// the versions it checked that stay go to `mend`; those of the versions it takes out
// leave the index first. The caller holds the history index lock.
FileChecked recover_file(const AppState& state, const UnsyncedCaptureFile& file, uint64_t from_ms,
                    const history::HistoryStoragePoolsConfig& pools, IndexMend& mend) {
  auto opened = history::FileHistory::open_for_write(state, file.drive_id, history::FileKey::of(file.file_name));
  if (!opened.ok()) return FileChecked{.taken_out = 0, .finished = false};
  if (!opened->existed()) return {};
  history::FileHistory& history = *opened;
  std::vector<std::string> lost;
  std::vector<std::string> lost_pools;
  std::vector<std::string> whole;
  for (const LocalHistoryVersion* version : versions_to_check(history.doc(), from_ms)) {
    if (content_reached_disk(state, history.doc(), *version, pools)) {
      whole.push_back(version->id);
      continue;
    }
    lost.push_back(version->id);
    if (version->storage_pool_id) lost_pools.push_back(*version->storage_pool_id);
  }
  const auto note_whole = [&] {
    for (const LocalHistoryVersion& version : history.doc().versions)
      if (std::find(whole.begin(), whole.end(), version.id) != whole.end())
        mend.items.push_back(item_of(history.doc(), version));
  };
  if (lost.empty()) {
    note_whole();
    // The document is whole; the archive may not have all of it.
    history::timeline_archive_sync_after_history_write(state, history.doc());
    return {};
  }
  // Noted first: the whole versions stay in the document whether or not its save works.
  note_whole();
  // The lost versions' items leave the index before the versions leave the document; when
  // the index cannot be written the versions stay, the file not finished.
  std::optional<LostItemsTaken> taken = take_lost_items(state, history.doc(), lost);
  if (!taken) return FileChecked{.taken_out = 0, .finished = false};
  if (!taken->empty()) mend.changed = true;
  kelvo::erase_if(history.edit().versions, [&](const LocalHistoryVersion& version) {
    return std::find(lost.begin(), lost.end(), version.id) != lost.end();
  });
  // A save that failed after writing the document (its orphan removal or chunk collection)
  // still took the versions out. Under the stripe no one else writes the document, and
  // every save replaces its file or appends to its journal: a stamp other than the one
  // before the save means the document was written.
  const std::optional<history::HistoryDocumentStamp> before = current_document_stamp(state, file);
  auto committed = history.commit(pools, lost_pools);
  if (!committed.ok()) {
    const std::optional<history::HistoryDocumentStamp> after = current_document_stamp(state, file);
    const bool written = after && after != before;
    // The versions still held keep their items.
    if (!written) put_back_lost_items(state, std::move(*taken));
    std::cerr << "[capture] versions cut short by an unclean end " << (written ? "taken out, their files not all removed: " : "not taken out: ")
              << file.file_name << ": " << io_error_code(committed.error()) << std::endl;
    return FileChecked{.taken_out = written ? lost.size() : 0, .finished = false};
  }
  // The save's own sync wrote only what it changed; the archive may still have the
  // rows of versions the cut-short batch's saves dropped (retention) or lack those of
  // versions they added: it is told the whole document, as for a file found whole.
  history::timeline_archive_sync_after_history_write(state, history.doc());
  return FileChecked{.taken_out = lost.size(), .finished = true};
}

}  // namespace

IoStatus unsynced_captures_announce(const AppState& state, const UnsyncedCaptures& notice) {
  return write_json_atomic(state.root, kUnsyncedCapturesRel, notice);
}

std::optional<UnsyncedCaptures> unsynced_captures_load(const AppState& state) {
  auto notice = read_json_capped<UnsyncedCaptures>(state.root, kUnsyncedCapturesRel);
  if (!notice.ok()) return std::nullopt;
  return std::move(notice).value();
}

void unsynced_captures_clear(const AppState& state) {
  auto path = resolve_data_path(state.root, kUnsyncedCapturesRel);
  if (!path.ok()) return;
  std::error_code ignored;
  std::filesystem::remove(*path, ignored);
}

size_t recover_unsynced_captures(const AppState& state) {
  auto notice = read_json_capped<UnsyncedCaptures>(state.root, kUnsyncedCapturesRel);
  if (!notice.ok()) {
    // None, or one that never reached the disk whole (it is written before any write
    // it covers, so nothing it would name was written either).
    if (notice.error().kind != IoErrorKind::not_found) unsynced_captures_clear(state);
    return 0;
  }
  const uint64_t from_ms =
      notice->since_ms > kUnsyncedCapturesClockSlackMs ? notice->since_ms - kUnsyncedCapturesClockSlackMs : 0;
  const history::HistoryStoragePoolsConfig pools = history::load_history_storage_pools_config(state.root);
  // Held from before the first stripe to the last index write: no deletion or capture
  // changes the index between a version's check and its item's write.
  auto index_lock = history::history_index_lock(state.root);
  if (!index_lock.ok()) {
    std::cerr << "[capture] the captures an unclean end cut short not checked: " << io_error_code(index_lock.error())
              << std::endl;
    return 0;
  }
  size_t taken_out = 0;
  IndexMend mend;
  bool every_file_finished = true;
  for (const UnsyncedCaptureFile& file : notice->files) {
    const FileChecked checked = recover_file(state, file, from_ms, pools, mend);
    taken_out += checked.taken_out;
    every_file_finished = every_file_finished && checked.finished;
  }
  auto added = history::history_index_add_recent_locked(state.root, std::move(mend.items));
  index_lock->release();
  if (!added.ok()) {
    // The notice is left, but the catch-up's first batch adopts it and removes it once
    // its own syncs succeed: the check runs again only when the program ends before
    // that. Otherwise the whole versions stay unlisted until the index is rebuilt.
    std::cerr << "[capture] the history index not told of the captures an unclean end cut short: "
              << io_error_code(added.error()) << std::endl;
    if (mend.changed) history::emit_history_timeline_changed(*state.services);
    return taken_out;
  }
  if (*added || mend.changed) history::emit_history_timeline_changed(*state.services);
  diagnostic_log(state, "[capture] after an unclean end: " + std::to_string(notice->files.size()) +
                            " files checked, " + std::to_string(taken_out) + " versions taken out" +
                            (every_file_finished ? "" : ", some files not finished"));
  if (every_file_finished) unsynced_captures_clear(state);
  return taken_out;
}

std::vector<std::pair<std::string, std::string>> index_saves_left_noted_locked(
    const AppState& state, std::span<const std::pair<std::string, std::string>> files) {
  if (files.empty()) return {};
  // The newest time the index lists of each file named, and the ids it lists of them: a
  // clock set back can give the killed save's version an earlier time than one listed.
  std::map<std::pair<std::string, std::string>, uint64_t> newest_listed;
  std::set<std::pair<std::string, std::string>> named(files.begin(), files.end());
  std::set<std::tuple<std::string, std::string, std::string>> listed_ids;
  if (auto index = history::history_index_load_shared(state.root); index.ok()) {
    for (const history::RecentFileItem& item : (*index)->recent) {
      auto key = std::make_pair(item.drive_id, item.file_name);
      if (!named.contains(key)) continue;
      listed_ids.emplace(item.drive_id, item.file_name, item.id);
      uint64_t& newest = newest_listed[std::move(key)];
      newest = std::max(newest, item.timestamp_ms);
    }
  }
  std::vector<history::RecentFileItem> items;
  std::vector<std::pair<std::string, std::string>> unsettled;
  for (const auto& [drive_id, file_name] : named) {
    auto opened = history::FileHistory::open_for_write_newest(state, drive_id, history::FileKey::of(file_name));
    if (!opened.ok()) {
      unsettled.emplace_back(drive_id, file_name);
      continue;
    }
    if (!opened->existed()) continue;
    const LocalHistory& doc = opened->newest();
    const auto listed = newest_listed.find({drive_id, file_name});
    const LocalHistoryVersion* newest = nullptr;
    for (const LocalHistoryVersion& version : doc.versions) {
      if (newest == nullptr || version.timestamp_ms > newest->timestamp_ms) newest = &version;
      if (listed != newest_listed.end() && version.timestamp_ms > listed->second)
        items.push_back(item_of(doc, version));
    }
    // The newest version, when the index does not list it and the loop above left it out.
    if (newest != nullptr && !listed_ids.contains({drive_id, file_name, newest->id}) &&
        (listed == newest_listed.end() || newest->timestamp_ms <= listed->second))
      items.push_back(item_of(doc, *newest));
  }
  auto added = history::history_index_add_recent_locked(state.root, std::move(items));
  if (!added.ok()) {
    std::cerr << "[capture] the history index not told of the saves a killed process left noted: "
              << io_error_code(added.error()) << std::endl;
    return {named.begin(), named.end()};
  }
  if (*added) history::emit_history_timeline_changed(*state.services);
  return unsettled;
}

namespace {

// The capture layer's part of the archive's ledger replay: the saves left noted there
// listed in the index before their notes leave.
class SavesLeftNotedIndexing final : public history::PendingReplayHooks {
 public:
  std::vector<std::pair<std::string, std::string>> before_replay_locked(
      const AppState& state, std::span<const std::pair<std::string, std::string>> files) override {
    return index_saves_left_noted_locked(state, files);
  }
};

}  // namespace

void install_saves_left_noted_indexing(Services& services) {
  services.provide<history::PendingReplayHooks>(std::make_shared<SavesLeftNotedIndexing>());
}

}  // namespace kelvo::capture
