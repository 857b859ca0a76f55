#include "history/index/recent_files_listing.h"

#include <span>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/sub_folders.h"
#include "base/text.h"
#include "core/data_paths.h"
#include "core/group_commit.h"
#include "drives/drive_registry.h"
#include "history/documents/document_load.h"
#include "history/documents/deferred_archive_syncs.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_history.h"
#include "history/index/history_index_file.h"
#include "history/index/history_index_lock.h"
#include "history/index/history_index_rebuild.h"
#include "history/index/recent_item_upkeep.h"
#include "history/location/storage_pools_config.h"
#include "history/versions/save_reasons.h"
#include "history/versions/version_append.h"
#include "history/versions/version_delete.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLocalHistoryRel = "History/local";
// How many files the recent-files back-fill fills at once.
constexpr size_t kRecentBackfillThreads = 4;

// Deletes the Live Guard versions of every document under History/local. Only a
// failure to list a folder is returned.
IoStatus delete_live_guard_versions(const AppState& state) {
  auto local = resolve_data_path(state.root, kLocalHistoryRel);
  if (!local.ok()) return std::move(local).take_failure();
  std::error_code ec;
  if (!fs::is_directory(*local, ec)) return {};
  auto drives = list_sub_folders(*local);
  if (!drives.ok()) return std::move(drives).take_failure();
  for (const fs::path& drive_folder : *drives) {
    auto files = list_sub_folder_names(drive_folder);
    if (!files.ok()) return std::move(files).take_failure();
    for (const std::string_view file_folder_name : *files) {
      const fs::path file_folder = drive_folder / file_folder_name;
      const std::string rel = std::string(kLocalHistoryRel) + "/" + drive_folder.filename().string() + "/" +
                              file_folder.filename().string() + "/history.json";
      auto found = local_history_load_rel(state.root, rel);
      if (!found.ok()) continue;
      // The file's own document, as its load finds it: the one just read when that lies
      // at the file's current path, else opened (a document at an older path may be
      // another file's, or give way to the file's current one).
      std::optional<FileHistory> opened;
      if (rel != local_history_rel_path(found->drive_id, found->file_name) ||
          !local_history_names_file(*found, found->drive_id, found->file_name)) {
        auto history = FileHistory::open_for_read(state, found->drive_id, FileKey::of(found->file_name));
        if (!history.ok() || !history->existed()) continue;
        opened = std::move(history).value();
      }
      const LocalHistory& doc = opened ? opened->doc() : *found;
      for (const std::string& id : live_guard_version_ids(doc.versions)) {
        (void)history_delete_version_core(state, doc.drive_id, doc.file_name, id);
      }
    }
  }
  return {};
}

// The one-time removal of the Live Guard layer. The final write starts from a fresh
// load under the index lock, so the index edits of the deletions survive.
IoStatus migrate_live_guard_layer(const AppState& state) {
  if (auto deleted = delete_live_guard_versions(state); !deleted.ok()) return deleted;
  auto lock = history_index_lock(state.root);
  if (!lock.ok()) return std::move(lock).take_failure();
  auto index = history_index_load(state.root);
  if (!index.ok()) return std::move(index).take_failure();
  if (index->live_guard_layer_migrated) return {};  // another writer finished it meanwhile
  recent_items_drop_live_guard(*index);
  index->live_guard_layer_migrated = true;
  return history_index_json_write(state.root, *index);
}

// The stored index after the removal of artefacts and cloud-history drives' recent
// items; the index is rewritten when that removed something (write failure ignored).
// Shared, never copied, when there was nothing to remove.
IoResult<std::shared_ptr<const HistoryIndex>> cleaned_stored_index(const AppState& state) {
  auto drives = load_drives(state.root);
  const std::set<std::string> cloud_ids = drives.ok() ? cloud_history_drive_ids(*drives) : std::set<std::string>{};
  auto dropped = [&](const RecentFileItem& item) {
    return recent_item_is_artifact(item) || cloud_ids.contains(item.drive_id);
  };
  // The usual case, nothing to remove, takes no lock (the file is only ever replaced
  // whole), so a listing never waits for a capture batch holding the index lock.
  if (auto shared = history_index_load_shared(state.root); shared.ok()) {
    const auto& recent = (*shared)->recent;
    if (std::none_of(recent.begin(), recent.end(), dropped)) return std::move(shared).value();
  }
  auto lock = history_index_lock(state.root);
  if (!lock.ok()) return std::move(lock).take_failure();
  auto index = history_index_load(state.root);
  if (!index.ok()) return std::move(index).take_failure();
  const size_t before = index->recent.size();
  recent_items_drop_artifacts_and_drives(*index, cloud_ids);
  if (index->recent.size() != before) (void)history_index_json_write(state.root, *index);
  return std::make_shared<const HistoryIndex>(std::move(index).value());
}

// The versions a file's document holds, by id with each one's detail sentence (blank
// for none), read without its stripe (a read that only looks), and whether the
// back-fill would add one of `wanted` to it; none when the document cannot be loaded.
using HeldVersions = std::map<std::string, std::string, std::less<>>;
struct HeldDocument {
  HeldVersions versions;
  bool would_add = false;
};
std::optional<HeldDocument> held_versions(const AppState& state, std::string_view drive_id,
                                          std::string_view file_name, std::span<const ContentlessVersion> wanted) {
  auto history = FileHistory::open_for_read(state, drive_id, FileKey::of(file_name));
  if (!history.ok() || !history->existed()) return std::nullopt;
  HeldDocument held;
  for (const LocalHistoryVersion& v : history->doc().versions) held.versions.emplace(v.id, v.risk_detail);
  // A version the append refuses (retention would not keep it, its parent graph would
  // not save) is refused at every listing while the document stays as it is: the file
  // is then not planned, so such a listing writes nothing, not even a note.
  held.would_add = !std::all_of(wanted.begin(), wanted.end(),
                                [&](const ContentlessVersion& v) { return held.versions.contains(v.id); }) &&
                   local_history_would_append_versions(state, history->doc(), wanted);
  return held;
}

// The ids of the versions the history index lists for the file now (none when it
// cannot be read).
std::set<std::string, std::less<>> listed_version_ids(const AppState& state, std::string_view drive_id,
                                                      std::string_view file_name) {
  std::set<std::string, std::less<>> ids;
  auto index = history_index_load_shared(state.root);
  if (!index.ok()) return ids;
  for (const RecentFileItem& item : (*index)->recent) {
    if (item.drive_id == drive_id && item.file_name == file_name) ids.insert(item.id);
  }
  return ids;
}

std::function<void()>& recent_backfill_hook() {
  static std::function<void()> hook;
  return hook;
}

// Makes sure each listed version exists in its document (see the header). The counted
// items are taken file by file (files in the order of their first item, each file's
// items in list order): a file whose document, read once, already holds every one of
// its items is left alone; the others get all their items through one append of
// several versions, which looks again under the file's stripe and adds those missing
// as one append after the other would. The archive is told of them all at the end.
void back_fill_listed_versions(const AppState& state, std::vector<RecentFileItem>& items) {
  using FileRef = std::pair<std::string, std::string>;
  std::vector<FileRef> order;
  std::map<FileRef, std::vector<ContentlessVersion>> by_file;
  std::map<FileRef, std::vector<RecentFileItem*>> items_of;
  size_t counted = 0;
  for (RecentFileItem& item : items) {
    if (item.id == kLiveGuardSlotVersionId) continue;
    if (counted >= kRecentBackfillMaxItems) break;
    ++counted;
    const FileRef file{item.drive_id, item.file_name};
    auto [entry, fresh] = by_file.try_emplace(file);
    if (fresh) order.push_back(file);
    const std::string_view detail = item.risk_detail ? std::string_view(*item.risk_detail) : std::string_view();
    entry->second.push_back(
        {.id = item.id, .timestamp_ms = item.timestamp_ms, .reason = item.reason, .risk_detail = detail});
    items_of[file].push_back(&item);
  }

  if (order.empty()) return;
  std::once_flag config_read;
  std::optional<HistoryStoragePoolsConfig> config;  // read once, by the first fill that needs it
  // The documents' folders are synced together at the end (each document's bytes are
  // synced before it takes its name, so a power cut keeps the old or the new whole
  // document; a fill lost with its rename is made again by the next listing), where a
  // sync of each folder cost a disk flush per file.
  const auto group = std::make_shared<GroupCommit>(GroupCommit::Defers::names_only);
  group->set_active(true);
  AppState grouped = state;
  grouped.services = std::make_shared<Services>(*state.services);
  grouped.services->provide<GroupCommit>(group);
  // The archive hears of every file filled at once, in one transaction, in the files'
  // order whichever fill ends first. The flush reads under the files' stripes: no lock
  // here keeps a move of the history out, which would show a file's document as missing.
  // No notice answers for the fills: they are noted on the archive's ledger before the
  // first write, as a lone save is before its own, so that a kill before the flush
  // leaves them to the replay.
  ArchiveSyncDeferral archive_syncs(grouped, DeferredSyncMode::noted_under_stripes);
  for (const FileRef& file : order) archive_syncs.expect(file.first, file.second);
  // First each document is read (without its stripe) for what it lacks and the
  // listed details it has; only the files that lack a version are filled.
  std::vector<char> needs_fill(order.size(), 0);
  const auto check = [&](size_t i) {
    const FileRef& file = order[i];
    const std::vector<ContentlessVersion>& wanted = by_file.at(file);
    const auto held = held_versions(state, file.first, file.second, wanted);
    if (held) {
      for (RecentFileItem* item : items_of.at(file)) {
        auto found = held->versions.find(item->id);
        if (!item->risk_detail && found != held->versions.end() && !is_blank(found->second))
          item->risk_detail = found->second;
      }
    }
    needs_fill[i] = !held || held->would_add;
  };
  const auto fill = [&](size_t i) {
    if (!needs_fill[i]) return;
    const FileRef& file = order[i];
    std::call_once(config_read, [&] { config = load_history_storage_pools_config(state.root); });
    // The items were read from the index before the document: a deletion in between
    // (it takes the version's items out of the index, then the version out of the
    // document, under the file's stripe) leaves an item listed here whose version is
    // gone for good. Under the stripe the index is read again, and only what it still
    // lists for the file is added, so a deleted version never comes back.
    std::optional<std::set<std::string, std::less<>>> listed_now;
    const auto still_listed = [&](std::string_view id) {
      if (!listed_now) listed_now = listed_version_ids(state, file.first, file.second);
      return listed_now->contains(id);
    };
    (void)local_history_append_versions(archive_syncs.state(), file.first, file.second, by_file.at(file), config,
                                        still_listed);
  };
  // Files are read and filled a few at a time: each fill holds only its own stripe,
  // and the syncs of their documents' bytes, waited for together, are carried by the
  // same journal commits where one after the other each waited for its own.
  const auto run_all = [&](const auto& step) {
    std::atomic<size_t> next{0};
    const auto work = [&] {
      for (size_t i = next++; i < order.size(); i = next++) step(i);
    };
    const size_t threads = std::min<size_t>(kRecentBackfillThreads, order.size());
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no thread to be had: the caller's own does the rest
      }
    }
    work();
    for (std::thread& helper : helpers) helper.join();
  };
  run_all(check);
  // The files to fill are noted on the archive's ledger at once, before the first
  // write, where each write would note its own; one that is not written after all (a
  // deletion, another writer's fill) is released at the flush.
  std::vector<FileRef> planned;
  for (size_t i = 0; i < order.size(); ++i)
    if (needs_fill[i]) planned.push_back(order[i]);
  if (!planned.empty()) {
    archive_syncs.note_planned(planned);
    run_all(fill);
  }
  // The renames are made durable before the archive hears of the files and the flush's
  // sync takes their notes off the ledger: a power cut then cannot take a document back
  // to before the rows the archive holds with no note left. The flush reads the
  // documents as written; whatever it writes after is synced as it is written.
  (void)group->sync();
  group->set_active(false);
  archive_syncs.flush();
}

}  // namespace

IoResult<std::vector<RecentFileItem>> history_list_recent_files_core(const AppState& state,
                                                                     const std::optional<std::string>& drive_filter,
                                                                     size_t limit) {
  auto first = history_index_load_shared(state.root);
  if (!first.ok()) return std::move(first).take_failure();
  // An index left empty beside a set-aside file (its damage met before the loader made
  // it again) is made again from the history documents now.
  if ((*first)->recent.empty() && history_index_was_set_aside(state.root)) {
    if (auto rebuilt = history_index_rebuild_recent(state.root); !rebuilt.ok()) return std::move(rebuilt).take_failure();
  }
  if (!(*first)->live_guard_layer_migrated) {
    if (auto migrated = migrate_live_guard_layer(state); !migrated.ok()) return std::move(migrated).take_failure();
  }

  auto stored = cleaned_stored_index(state);
  if (!stored.ok()) return std::move(stored).take_failure();
  // The items listed are chosen and ordered in place and only the `limit` newest are
  // copied: the tray asks for 5 of up to 5 000 after every capture batch.
  std::vector<const RecentFileItem*> chosen;
  if (!(drive_filter && is_demo_drive_id(*drive_filter))) {
    for (const RecentFileItem& item : (*stored)->recent) {
      if (drive_filter && item.drive_id != *drive_filter) continue;
      if (!recent_item_collected(item) || !local_drive_item_reason_filter(item.drive_id, item.reason) ||
          recent_item_is_artifact(item)) {
        continue;
      }
      chosen.push_back(&item);
    }
  }
  // Listed by the time the page shows; the index itself keeps its newest captures.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const RecentFileItem* a, const RecentFileItem* b) { return recent_item_shown_before(*a, *b); });
  if (chosen.size() > limit) chosen.resize(limit);
  std::vector<RecentFileItem> items;
  items.reserve(chosen.size());
  for (const RecentFileItem* item : chosen) {
    items.push_back(*item);
    items.back().reason_label = reason_label_or_default(items.back().reason, items.back().reason_label);
    recent_item_clean_summary(items.back());
  }

  if (recent_backfill_hook()) recent_backfill_hook()();
  back_fill_listed_versions(state, items);
  return items;
}

void set_recent_backfill_hook_for_testing(std::function<void()> hook) { recent_backfill_hook() = std::move(hook); }

std::vector<std::string> live_guard_version_ids(std::span<const LocalHistoryVersion> versions) {
  std::vector<std::string> ids;
  for (const LocalHistoryVersion& v : versions) {
    if (v.reason == "live_guard") ids.push_back(v.id);
  }
  return ids;
}

}  // namespace kelvo::history
