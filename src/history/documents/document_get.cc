#include "history/documents/document_get.h"

#include <sys/stat.h>

#include <span>
#include <algorithm>
#include <functional>
#include <tuple>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analysis/timeline_compare.h"
#include "base/clock.h"
#include "base/malloc_reuse.h"
#include "base/record_kit/load_limits.h"
#include "core/data_paths.h"
#include "base/text.h"
#include "base/utf8.h"
#include "history/documents/catalog_stubs.h"
#include "history/documents/compare_operation_fill.h"
#include "history/documents/derived_drops.h"
#include "history/documents/document_load.h"
#include "history/documents/document_merge.h"
#include "history/documents/document_normalize.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/documents/document_print.h"
#include "history/documents/document_repair.h"
#include "history/documents/document_journal.h"
#include "history/documents/file_history.h"
#include "history/documents/kept_view_sources.h"
#include "history/documents/kept_views.h"
#include "history/documents/near_duplicate_versions.h"
#include "history/documents/semantic_mode.h"
#include "history/documents/version_parents.h"
#include "history/documents/version_id_table.h"
#include "history/hooks/adapter_diff_hints.h"
#include "history/index/archive_catalog_file.h"
#include "history/index/history_index_file.h"
#include "history/index/retention_dropped_items.h"
#include "history/location/history_folder_config.h"
#include "history/location/pool_file_listing.h"
#include "history/location/storage_pool_resolution.h"
#include "history/location/spillover_folders.h"
#include "history/location/storage_pools_config.h"
#include "history/location/version_content_pool.h"
#include "history/versions/pool_refs.h"
#include "history/versions/save_reasons.h"
#include "history/versions/version_paths.h"
#include "history/versions/version_retention.h"
#include "history/records/history_index.h"
#include "settings/app_preferences.h"

namespace kelvo::history {
namespace {

std::unordered_set<std::string_view> get_version_ids(std::span<const LocalHistoryVersion> versions) {
  std::unordered_set<std::string_view> ids;
  ids.reserve(versions.size());
  for (const auto& version : versions) ids.insert(version.id);
  return ids;
}

// A version made from a recent item of the history index that the document lacks.
LocalHistoryVersion get_version_from_recent_item(const RecentFileItem& item) {
  LocalHistoryVersion version;
  version.id = item.id;
  version.reason = item.reason;
  version.timestamp_ms = item.timestamp_ms;
  version.saved_at_ms = item.saved_at_ms;
  version.pinned = item.pinned;
  version.milestone_title = item.milestone_title;
  version.cloud_version_id = item.cloud_version_id;
  version.source = item.source;
  version.storage = item.storage;
  version.reason_label = reason_label_or_default(item.reason, item.reason_label);
  version.risk_detail = item.risk_detail.value_or("");
  version.is_milestone = item.is_milestone || item.reason == "manual_backup";
  version.branch_id = "main";
  version.commit_kind = "snapshot";
  version.semantic_mode = "none";
  return version;
}

std::function<void()>& write_back_hook() {
  static std::function<void()> hook;
  return hook;
}

std::function<void()>& stale_view_hook() {
  static std::function<void()> hook;
  return hook;
}

// Where the derived values of one load go: the file's stored document at its
// current path, as the load's read handle read it. Each addition is made at once in
// the handle's document and kept; `save` takes the file's stripe only when an
// addition changed something. Should the stored document have been saved by another
// writer since it was read, it is loaded again under the stripe and the additions
// are made again in it, so a version recorded meanwhile is never lost. Every failure
// is dropped: the load goes on with its own document either way.
class GetWriteBack {
 public:
  GetWriteBack(const AppState& state, FileHistory* history, std::string_view rel) : state_(&state), history_(history) {
    if (auto path = resolve_data_path(state.root, rel); path.ok()) current_ = std::move(path).value();
  }
  // For a load made from kept copies (kept_view_sources.h), which has no handle: any
  // value derived counts as a change (the load is not settled, and the caller loads
  // afresh with a handle that writes it back); nothing is saved. The derivation passes
  // hand over only values that differ from what the merged copies hold, so a history
  // whose document already holds them settles here. `stored`: the copies hold the
  // file's stored document at its current path, which that load's values would go to.
  static GetWriteBack probe(bool stored) {
    GetWriteBack write_back;
    write_back.probe_ = true;
    write_back.probe_stored_ = stored;
    return write_back;
  }

  // True when the file's stored document is there to receive the values.
  bool stored_exists() const {
    return history_ != nullptr && history_->existed() && !current_.empty() && history_->loaded_from() == current_;
  }

  // True when what this load derives goes into the file's stored document: there to
  // receive it, or, for a probe, held by the copies (a load with a handle would add it
  // there).
  bool into_stored() const { return probe_ ? probe_stored_ : stored_exists(); }

  // Lets `add_derived` add what this load derived to the stored document; it reports
  // whether that changed anything.
  void add(std::function<bool(LocalHistory&)> add_derived) {
    if (probe_) {
      changed_ = true;
      return;
    }
    if (!stored_exists()) return;
    changed_ = add_derived(history_->edit()) || changed_;
    additions_.push_back(std::move(add_derived));
  }

  // True when an addition changed the stored document (the load is not settled).
  bool changed() const { return changed_; }
  // True while the additions are made again in the document loaded anew under the
  // stripe (another writer saved it since it was read).
  bool reloaded() const { return reloaded_; }

  // Saves the stored document once when an addition changed it, then gives the
  // stripe back. The versions retention dropped in the save leave the history index
  // too (the index lock comes before the stripe, so only once it is given back): an
  // item left there would name a version that is gone.
  void save(const HistoryStoragePoolsConfig& config) {
    if (!changed_ || probe_) return;
    if (write_back_hook()) write_back_hook()();
    auto upgraded = history_->upgrade_to_write();
    if (!upgraded.ok()) return;
    bool changed = true;
    if (!*upgraded) {
      // Loaded again: the additions go into the document as it now stands.
      reloaded_ = true;
      changed = false;
      if (stored_exists()) {
        for (const auto& add_derived : additions_) changed = add_derived(history_->edit()) || changed;
      }
    }
    std::vector<std::string> dropped;
    if (changed) {
      auto saved = history_->commit(config);
      if (saved.ok()) dropped = std::move(saved->removed_version_ids);
    }
    history_->release();
    if (!dropped.empty())
      history_index_forget_dropped_versions(*state_, history_->drive_id(), history_->file_name(), dropped);
  }

 private:
  GetWriteBack() : state_(nullptr), history_(nullptr) {}
  const AppState* state_;
  FileHistory* history_;
  bool probe_ = false;
  bool probe_stored_ = false;
  std::filesystem::path current_;
  bool changed_ = false;
  bool reloaded_ = false;
  std::vector<std::function<bool(LocalHistory&)>> additions_;
};

// Step 5: the versions the history index lists for the file and the document lacks.
// With `items_read`, the index's items of the file go there in its order (none when
// the index could not be read); with `refused`, whether retention's room left out an
// item the document lacks.
void get_backfill_from_index(const AppState& state, LocalHistory& doc, std::string_view drive_id,
                             std::string_view file_name, GetWriteBack& write_back,
                             std::optional<std::vector<RecentFileItem>>* items_read = nullptr,
                             bool* refused = nullptr) {
  auto index = history_index_load_shared(state.root);
  if (items_read != nullptr) items_read->reset();
  if (refused != nullptr) *refused = false;
  if (!index.ok()) return;
  if (items_read != nullptr) {
    items_read->emplace();
    for (const RecentFileItem& item : (*index)->recent) {
      if (item.drive_id == drive_id && item.file_name == file_name) (*items_read)->push_back(item);
    }
  }
  // The document's ids by their positions (versions are only appended below), and the
  // index's ids met (they live in the index held here).
  VersionIdTable in_document(doc.versions);
  for (size_t i = 0; i < doc.versions.size(); ++i) (void)in_document.add(i);
  std::unordered_set<std::string_view> met;
  // Into a stored document, a version the index alone knows goes only where retention
  // keeps it and every other version: it never takes a kept version's place, and a
  // version retention dropped earlier does not come back whenever a place frees. A
  // load from kept copies that hold that document keeps to the same rule: otherwise
  // what the room refuses would count as derived at every such load.
  const bool pruned = write_back.into_stored();
  std::optional<RetentionRoom> room;
  std::vector<LocalHistoryVersion> added;
  for (const RecentFileItem& item : (*index)->recent) {
    if (item.drive_id != drive_id || item.file_name != file_name) continue;
    if (!local_drive_version_reason_filter(item.drive_id, item.reason)) continue;
    if (in_document.contains(item.id) || !met.insert(item.id).second) continue;  // in the document, or listed twice
    LocalHistoryVersion version = get_version_from_recent_item(item);
    if (pruned && !room) room.emplace(doc.versions, retention_settings_load(state.root), now_ms());
    if (pruned && !room->take(version)) {
      if (refused != nullptr) *refused = true;
      continue;
    }
    if (pruned) doc.versions.push_back(version);
    added.push_back(std::move(version));
  }
  if (added.empty()) return;
  if (!pruned) doc.versions.insert(doc.versions.end(), added.begin(), added.end());

  write_back.add([&state, &write_back, drive = std::string(drive_id), file = std::string(file_name),
                  added](LocalHistory& stored) {
    std::unordered_set<std::string_view> stored_ids = get_version_ids(stored.versions);
    // Saved by another writer since the read: a version deleted meanwhile left the
    // index first (under the stripe held now), so only what the index still lists for
    // the file goes in; a deleted version is never put back.
    std::optional<std::unordered_set<std::string>> listed_now;
    if (write_back.reloaded()) {
      listed_now.emplace();
      if (auto now = history_index_load_shared(state.root); now.ok()) {
        for (const RecentFileItem& item : (*now)->recent) {
          if (item.drive_id == drive && item.file_name == file) listed_now->insert(item.id);
        }
      }
    }
    RetentionRoom room(stored.versions, retention_settings_load(state.root), now_ms());
    bool changed = false;
    for (const auto& version : added) {
      if (stored_ids.contains(version.id)) continue;
      if (listed_now && !listed_now->contains(version.id)) continue;
      if (!room.take(version)) continue;
      stored.versions.push_back(version);
      changed = true;
    }
    if (!changed) return false;
    versions_sort_newest_first(stored.versions);
    stored.versions = local_history_apply_retention(state.root, std::move(stored.versions), "");
    return true;
  });
  // As the stored document, the loaded one is pruned once it holds the back-filled
  // versions; without a stored document they live only in the returned one.
  if (pruned) {
    versions_sort_newest_first(doc.versions);
    doc.versions = local_history_apply_retention(state.root, std::move(doc.versions), "");
  }
}

// Step 8 for one version: defaults, labels and summaries as the pages show them.
void get_fill_label(LocalHistoryVersion& version) {
  version_fill_defaults(version);
  version.reason_label = reason_label_or_default(version.reason, version.reason_label);
  if (version.summary) {
    std::string_view trimmed = trim_unicode_whitespace(*version.summary);
    if (trimmed.empty() || is_known_save_reason(trimmed))
      version.summary.reset();
    else if (trimmed.size() != version.summary->size())
      version.summary = std::string(trimmed);
  }
}

void get_fill_labels(LocalHistory& doc) {
  for (auto& version : doc.versions) get_fill_label(version);
}

// Writes back what a derivation pass changed: for every version at
// `changed_positions`, its operations, semantic mode and change summary.
void get_write_back_operations(const LocalHistory& doc, const std::vector<size_t>& changed_positions,
                               GetWriteBack& write_back) {
  struct Derived {
    decltype(LocalHistoryVersion::semantic_operations) semantic_operations;
    decltype(LocalHistoryVersion::semantic_mode) semantic_mode;
    decltype(LocalHistoryVersion::change_summary) change_summary;
  };
  std::unordered_map<std::string, Derived> derived;
  for (size_t at : changed_positions) {
    const LocalHistoryVersion& from = doc.versions[at];
    derived.emplace(from.id, Derived{from.semantic_operations, from.semantic_mode, from.change_summary});
  }
  if (derived.empty()) return;
  write_back.add([derived = std::move(derived)](LocalHistory& stored) {
    bool changed = false;
    for (auto& version : stored.versions) {
      auto it = derived.find(version.id);
      if (it == derived.end()) continue;
      const Derived& from = it->second;
      if (version.semantic_operations == from.semantic_operations && version.semantic_mode == from.semantic_mode)
        continue;
      version.semantic_operations = from.semantic_operations;
      version.semantic_mode = from.semantic_mode;
      version.change_summary = from.change_summary;
      changed = true;
    }
    return changed;
  });
}

// Runs one derivation pass (which appends the positions it changed) and hands what it
// changed to the write-back.
void get_derive_and_write_back(LocalHistory& doc, GetWriteBack& write_back,
                               const std::function<void(LocalHistory&, std::vector<size_t>&)>& pass) {
  std::vector<size_t> changed_positions;
  pass(doc, changed_positions);
  if (!changed_positions.empty()) get_write_back_operations(doc, changed_positions, write_back);
}

// Whether a load of `file_name`'s history with `options` can derive a value to write
// back: a back-fill from the index, or a derivation pass that applies to the file.
bool get_can_derive(const AppState& state, std::string_view file_name, LocalHistoryGetOptions options) {
  return options.backfill_from_index || adapter_diff_hints_can_apply(state, file_name) ||
         is_text_comparable_file(file_name) || analysis::is_timeline_compare_file(file_name);
}

IoResult<LocalHistory> get_from_merged(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                       LocalHistory doc, GetWriteBack& write_back,
                                       const HistoryStoragePoolsConfig& config, LocalHistoryGetOptions options,
                                       bool* settled, KeptViewSources::ViewFacts* facts = nullptr);

// The history for use of `drive_id` / `file_name` (the requested texts), from the
// copies of the document, `history`'s one (its loaded copy, not read again) among
// them; `history` null: none could be read at the current path. Derived values go to
// the stored document through `history`. With `give_up`, the caller needs nothing of
// `history` afterwards: when the load can derive nothing to write back, the handle's
// document is given to the merge instead of copied.
// With `settled`, whether the load derived nothing new to write back goes there.
IoResult<LocalHistory> get_for_use(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                   FileHistory* history, bool give_up, LocalHistoryGetOptions options,
                                   bool* settled = nullptr) {
  const std::string rel = local_history_rel_path(drive_id, file_name);
  const HistoryStoragePoolsConfig config = load_history_storage_pools_config(state.root);
  LoadedHistoryCopy known;
  std::optional<FileHistory::TakenWithText> given;
  if (history != nullptr && give_up && history->existed() && !get_can_derive(state, file_name, options)) {
    known.path = history->loaded_from();
    given = std::move(*history).take_with_text();
    known.doc = &given->doc;
    known.text = given->text ? &*given->text : nullptr;
    known.own = &given->doc;
    history = nullptr;  // nothing goes back to the stored document
  } else if (history != nullptr) {
    known = {history->loaded_from(), history->existed() ? &history->doc() : nullptr,
             history->existed() ? history->loaded_text() : nullptr};
  } else if (auto path = resolve_data_path(state.root, rel); path.ok()) {
    // The current copy could not be read: it is not tried again.
    known = {std::move(path).value(), nullptr, nullptr};
  }
  GetWriteBack write_back(state, history, rel);
  return get_from_merged(state, drive_id, file_name, local_history_merge_copies(state, drive_id, file_name, known),
                         write_back, config, options, settled);
}

// The rest of get_for_use, from the copies merged into `doc`. With `facts`, what the
// load knew beside the view goes there (KeptViewSources::ViewFacts).
IoResult<LocalHistory> get_from_merged(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                       LocalHistory doc, GetWriteBack& write_back,
                                       const HistoryStoragePoolsConfig& config, LocalHistoryGetOptions options,
                                       bool* settled, KeptViewSources::ViewFacts* facts) {
  KeptViewSources::ViewFacts::Read* read = facts != nullptr ? &facts->read : nullptr;
  if (read != nullptr) {
    read->read = true;
    read->catalog = local_history_catalog_stubs_of(state, doc.drive_id, doc.file_name);
    local_history_add_catalog_stubs(read->catalog, doc);
  } else {
    local_history_add_catalog_stubs(state, doc);
  }
  if (options.backfill_from_index)
    get_backfill_from_index(state, doc, drive_id, file_name, write_back, read ? &read->index_items : nullptr,
                            facts ? &facts->backfill_refused : nullptr);
  // Once, back-filled versions among them: nothing before reads the references.
  if (options.resolve_pool_refs) {
    local_history_resolve_pool_refs(state, doc, options.resolve_thumb_refs, read ? &read->pool_refs : nullptr,
                                    read ? read->watches : nullptr);
  }
  versions_filter_by_reason(doc.versions, doc.drive_id);
  get_fill_labels(doc);

  get_derive_and_write_back(doc, write_back, [&](LocalHistory& d, std::vector<size_t>& changed) {
    local_history_fill_adapter_diff_hints(state, d, config, &changed, facts ? &facts->hints : nullptr);
  });
  if (is_text_comparable_file(file_name)) {
    get_derive_and_write_back(doc, write_back, [&](LocalHistory& d, std::vector<size_t>& changed) {
      local_history_fill_compare_operations(state, config, d, CompareOperationKind::text, &changed);
    });
  }
  if (analysis::is_timeline_compare_file(file_name)) {
    get_derive_and_write_back(doc, write_back, [&](LocalHistory& d, std::vector<size_t>& changed) {
      local_history_fill_compare_operations(state, config, d, CompareOperationKind::timeline, &changed);
    });
  }
  if (settled != nullptr) *settled = !write_back.changed();
  write_back.save(config);

  local_history_normalize(doc);
  if (auto fault = local_history_validate_parent_graph(doc.versions)) {
    std::string message = *fault + " (" + std::string(drive_id) + "/" + std::string(file_name) + ")";
    return failure(IoError::with_message(IoErrorKind::invalid_data, std::move(message)));
  }
  versions_sort_newest_first(doc.versions);
  if (options.fold_near_duplicates) {
    if (facts != nullptr && !doc.versions.empty()) facts->newest_unfolded = doc.versions.front();
    if (facts != nullptr) facts->unfolded = doc.versions.size();
    fold_near_duplicate_versions(doc.versions);
    VersionIdTable ids(doc.versions);
    for (size_t i = 0; i < doc.versions.size(); ++i) (void)ids.add(i);
    for (auto& version : doc.versions) retain_known_parent_ids(version.parent_ids, version.id, ids);
  } else {
    // The graph check above found every listed parent among the versions and none a
    // version's own id: of what retain_known_parent_ids drops, only blank entries are left.
    for (auto& version : doc.versions) {
      std::erase_if(version.parent_ids,
                    [](const std::string& parent) { return trim_unicode_whitespace(parent).empty(); });
    }
  }
  return doc;
}

// The load of local_history_get without a handle; with `settled`, whether the result
// is settled (nothing derived to write back, nothing repaired) goes there.
IoResult<LocalHistory> get_without_handle(const AppState& state, std::string_view drive_id,
                                          std::string_view file_name, LocalHistoryGetOptions options,
                                          bool* settled) {
  auto history = FileHistory::open_for_read(state, drive_id, FileKey::of(file_name));
  // A reader's document is given up after the load; a repairing writer's goes to the
  // kept documents as its handle ends.
  bool give_up = true;
  if (!history.ok() && local_history_is_damaged(history.error())) {
    give_up = false;
    // Only a writer sets a damaged document aside: the file's stripe is taken for its
    // repair, then given back, and the rebuilt document is read as any other.
    history = FileHistory::open_for_write(state, drive_id, FileKey::of(file_name));
    if (history.ok()) history->release();
  }
  auto doc = get_for_use(state, drive_id, file_name, history.ok() ? &*history : nullptr, give_up, options, settled);
  if (settled != nullptr && !give_up) *settled = false;
  return doc;
}

// The paths whose stamps differ between `a` and `b` (into `changed`); false when the
// two do not list the same paths.
bool changed_inputs(const HistoryViewInputs& a, const HistoryViewInputs& b, std::vector<std::filesystem::path>& changed) {
  if (a.inputs.size() != b.inputs.size()) return false;
  for (size_t i = 0; i < a.inputs.size(); ++i) {
    if (a.inputs[i].path != b.inputs[i].path) return false;
    if (a.inputs[i].stamp != b.inputs[i].stamp) changed.push_back(a.inputs[i].path);
  }
  return true;
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return (a / "").lexically_normal() == (b / "").lexically_normal();
}

// Whether `id` is the version `id` or one of `also`.
bool one_of(std::string_view of, std::string_view id, std::span<const std::string> also) {
  return of == id || std::find(also.begin(), also.end(), of) != also.end();
}

// The stubs `list` holds but those of the version `id` and of the versions `also`.
std::vector<const CatalogVersionStub*> stubs_but(const std::vector<CatalogVersionStub>& list, std::string_view id,
                                                 std::span<const std::string> also) {
  std::vector<const CatalogVersionStub*> out;
  out.reserve(list.size());
  for (const CatalogVersionStub& stub : list) {
    if (!one_of(stub.version_id, id, also)) out.push_back(&stub);
  }
  return out;
}

// The facts of a pool's folder whose watch (`then.watch`) tells that since `then` only
// names of `segment` were created, deleted or moved in or out, where `then` held no
// file of that segment: the names now are those then and the new version's files
// found now (each asked with lstat; a change of them after the watch's changes were
// read is told by the next changes). None when the watch cannot tell that (the folder
// is listed then); `through` is set whenever the watch still tells its changes (read
// before any listing of the folder, so the listing's names include them).
std::optional<PoolRefsRead::Folder> get_folder_told_by_watch(const PoolRefsRead::Folder& then,
                                                             const std::filesystem::path& folder,
                                                             std::string_view segment,
                                                             const VersionFileRelPathMaker& paths,
                                                             std::optional<uint64_t>& through) {
  through.reset();
  if (!then.watch) return std::nullopt;
  // The path still names the folder watched (then the watch's changes are its names').
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || st.st_dev != then.watch->device() || st.st_ino != then.watch->inode())
    return std::nullopt;
  std::optional<FolderNameWatch::Changes> changes = then.watch->changes();
  if (!changes) return std::nullopt;
  through = changes->through;
  if (then.segments.holds(segment)) return std::nullopt;
  PoolRefsRead::Folder now = then;
  bool holds = false;
  for (const std::string& name : changes->names) {
    auto file = paths.file_named(name);
    if (!file || file->segment != segment) return std::nullopt;
    struct stat named {};
    if (::lstat((folder / name).c_str(), &named) == 0 && S_ISREG(named.st_mode)) {
      now.names.add(name);
      holds = true;
    }
  }
  if (holds) now.segments.add(segment);
  then.watch->listed();  // the names asked for: one created from now on is not among them
  return now;
}

// Whether the pools' folders of the file that changed (`changed`, each one of the
// file's pools' folders) hold the names `read` lists but those of `segment`, told by
// each folder's watch where it can (get_folder_told_by_watch), else by listing it
// again and hashing its names (a new watch added as it is listed, where the one before
// cannot tell). What they hold now goes to `now`, the watches' changes to move past
// to `taken`.
bool get_folders_concern_only(const AppState& state, const HistoryStoragePoolsConfig& config,
                              std::string_view drive_id, std::string_view file_name, std::string_view folder_rel, const std::vector<std::filesystem::path>& changed,
                              std::string_view segment, const VersionFileRelPathMaker& paths,
                              const PoolRefsRead& read, PoolRefsRead& now,
                              std::vector<std::pair<std::shared_ptr<FolderNameWatch>, uint64_t>>& taken) {
  auto* views = state.services ? state.services->find<KeptHistoryViews>() : nullptr;
  std::vector<bool> matched(changed.size(), false);
  // The folders listed again: by their place in `read.folders`, with the watch kept
  // (its changes read before the listing) or made as it is listed.
  struct Listed {
    size_t at;
    std::filesystem::path folder;
    std::shared_ptr<FolderNameWatch> watch;
    std::optional<uint64_t> through;
  };
  std::vector<Listed> listed;
  for (size_t p = 0; p < read.folders.size(); ++p) {
    const PoolRefsRead::Folder& then = read.folders[p];
    auto folder = history_rel_to_abs(storage_pool_root(state.root, config, then.pool), folder_rel);
    if (!folder.ok()) return false;
    bool changed_here = false;
    for (size_t f = 0; f < changed.size(); ++f) {
      if (same_folder(changed[f], *folder)) changed_here = matched[f] = true;
    }
    if (!changed_here) continue;
    std::optional<uint64_t> through;
    if (auto told = get_folder_told_by_watch(then, *folder, segment, paths, through)) {
      if (views != nullptr) views->count_folder_told(true);
      taken.emplace_back(then.watch, *through);
      if (p < now.folders.size()) now.folders[p] = std::move(*told);
      continue;
    }
    listed.push_back({p, std::move(folder).value(), through ? then.watch : nullptr, through});
  }
  // A folder that is no pool's of the file (a recovery folder's copy beside it).
  if (std::find(matched.begin(), matched.end(), false) != matched.end()) return false;
  if (listed.empty()) return true;
  PoolFileListing listing(state.root, config, drive_id, file_name);
  listing.on_open([&](const std::optional<std::string>& pool, int fd) {
    for (Listed& again : listed) {
      if (read.folders[again.at].pool != pool) continue;
      struct stat st {};
      if (again.watch && ::fstat(fd, &st) == 0 && st.st_dev == again.watch->device() &&
          st.st_ino == again.watch->inode())
        continue;  // the folder watched: its changes up to `through` are in the listing
      again.through.reset();
      again.watch = views != nullptr ? views->folder_watches().watch(fd) : nullptr;
    }
  });
  for (Listed& again : listed) {
    const PoolRefsRead::Folder& then = read.folders[again.at];
    if (views != nullptr) views->count_folder_told(false);
    const PoolFileListing::Names* names = listing.listed_names(then.pool);
    if (names == nullptr) return false;
    if (again.watch) again.watch->listed();  // a name created from now on is not listed
    FolderNamesHash all;
    FolderNamesHash others;
    std::vector<uint64_t> keys;
    for (const std::string& name : *names) {
      all.add(name);
      auto file = paths.file_named(name);
      if (!file || file->segment != segment) others.add(name);
      if (file && again.watch) keys.push_back(folder_segment_key(file->segment));
    }
    if (!(others == then.names)) return false;
    if (again.at < now.folders.size()) {
      PoolRefsRead::Folder& folder = now.folders[again.at];
      folder.names = all;
      folder.watch = again.watch;
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      folder.segments.keys = std::move(keys);
    }
    if (again.watch && again.through) taken.emplace_back(again.watch, *again.through);
  }
  return true;
}

// Whether the inputs beside the document that changed since the view before was made
// (`changed`: the catalogue's part, its journal or the whole catalogue, the history
// index, the pools' folders of the file; any other path, a settings file among them,
// refuses: the load reads the retention's settings, the pools' setting, ...), can
// have changed nothing of the view but what concerns the new version `id` alone, told
// by what they hold now against what the load of the view before read of them
// (`read`, brought to what they hold now when true). What the load takes of each:
//  - the catalogue: the stubs of the file's versions the copies lack, from the file's
//    list. The list but the new version's stubs is the list the view before was made
//    from: the new version is in the root's copy now, so its stubs add nothing, and
//    every other stub is added or not as before (the copies lack the same ids);
//  - the index: the file's items the copies lack. The view before was settled and
//    retention's room refused none of its items (the caller's part: a refusal may not
//    hold at a later time), so the index listed none the copies lacked; the file's
//    items but the new version's, the same as then in any order, back-fill none again
//    (the new version's item is of a version the copies hold); an index that cannot
//    be read back-fills nothing;
//  - each pool's folder of the file: the look-ups of the versions' blank references,
//    by the names of their files (a version's files are named by its segment). When
//    every folder was listed, the names now but those of the new version's segment are
//    the names then, and no other version (of a copy, a stub) has that segment, only
//    the new version's look-up can find another answer, and it is looked up alone;
//    when no version needed a look-up, none of the others can find anything.
// The same save may have dropped the versions `dropped`: their stubs and items are left
// out of the comparisons too (what the view makes of them is derived_drops.h's proof);
// a folder's names are compared as before (a dropped version's files that went change
// them: read afresh).
bool get_capture_inputs_concern_only(const AppState& state, const LocalHistory& before, const KeptViewSources& sources,
                                     std::string_view id, const LocalHistoryVersion& added_unresolved,
                                     const std::vector<std::filesystem::path>& changed, LocalHistoryGetOptions options,
                                     KeptViewSources::ViewFacts::Read& read, std::span<const std::string> dropped) {
  if (!read.read) return false;
  const std::string_view drive_id = before.drive_id;
  const std::string_view file_name = before.file_name;
  std::vector<std::filesystem::path> folders;
  bool catalog = false;
  bool index = false;
  const auto data_path = [&](std::string_view rel) -> std::optional<std::filesystem::path> {
    auto path = resolve_data_path(state.root, rel);
    if (!path.ok()) return std::nullopt;
    return std::move(path).value();
  };
  const auto part = data_path(archive_catalog_part_rel(drive_id, file_name));
  const auto whole = data_path(kArchiveActivityCatalogRel);
  const auto index_path = data_path(kHistoryIndexRel);
  // The file's own folders, one a pool (those beside its stored files): the only other
  // inputs a capture may change. Any other (the settings, the pools' setting, a folder
  // that is no pool's) refuses, whether or not a version needed a look-up.
  const HistoryStoragePoolsConfig config = load_history_storage_pools_config(state.root);
  const std::string folder_rel = local_history_dir_rel_path(drive_id, file_name);
  std::vector<std::filesystem::path> pool_folders;
  if (options.resolve_pool_refs) {
    for (const auto& pool : pool_lookup_order(config)) {
      auto folder = history_rel_to_abs(storage_pool_root(state.root, config, pool), folder_rel);
      if (!folder.ok()) return false;
      pool_folders.push_back(std::move(folder).value());
    }
  }
  const auto is_pool_folder = [&](const std::filesystem::path& path) {
    return std::any_of(pool_folders.begin(), pool_folders.end(),
                       [&](const std::filesystem::path& folder) { return same_folder(path, folder); });
  };
  for (const auto& path : changed) {
    if ((part && (path == *part || path == archive_catalog_journal_path(*part))) || (whole && path == *whole)) {
      catalog = true;
    } else if (options.backfill_from_index && index_path && path == *index_path) {
      index = true;
    } else if (options.resolve_pool_refs && is_pool_folder(path)) {
      folders.push_back(path);
    } else {
      return false;
    }
  }
  // Read first, brought to `read` only once every check holds.
  std::optional<CatalogFileStubs> catalog_now;
  if (catalog) {
    catalog_now = local_history_catalog_stubs_of(state, drive_id, file_name);
    const auto was = stubs_but(read.catalog.stubs(), id, dropped);
    const auto now = stubs_but(catalog_now->stubs(), id, dropped);
    if (was.size() != now.size()) return false;
    for (size_t i = 0; i < was.size(); ++i) {
      if (!(*was[i] == *now[i])) return false;
    }
  }
  std::optional<std::optional<std::vector<RecentFileItem>>> index_now;
  if (index) {
    auto loaded = history_index_load_shared(state.root);
    index_now.emplace();
    if (loaded.ok()) {
      index_now->emplace();
      for (const RecentFileItem& item : (*loaded)->recent) {
        if (item.drive_id == drive_id && item.file_name == file_name) (*index_now)->push_back(item);
      }
      // Unread then: as an index that lists nothing of the file. The copies before
      // held every one of its items (none was back-filled, none refused), so their
      // order told nothing: the same items in any order back-fill none again (a write
      // of the index puts them newest first).
      static const std::vector<RecentFileItem> kNone;
      const std::vector<RecentFileItem>& then = read.index_items ? *read.index_items : kNone;
      const auto sorted_but_new = [&](const std::vector<RecentFileItem>& items) {
        std::vector<const RecentFileItem*> out;
        for (const RecentFileItem& item : items) {
          if (!one_of(item.id, id, dropped)) out.push_back(&item);
        }
        std::sort(out.begin(), out.end(), [](const RecentFileItem* a, const RecentFileItem* b) {
          return std::tie(a->id, a->timestamp_ms, a->saved_at_ms) < std::tie(b->id, b->timestamp_ms, b->saved_at_ms);
        });
        return out;
      };
      const auto was = sorted_but_new(then);
      const auto now = sorted_but_new(**index_now);
      if (was.size() != now.size()) return false;
      for (size_t i = 0; i < was.size(); ++i) {
        if (!(*was[i] == *now[i])) return false;
      }
    }
  }
  PoolRefsRead refs_now = read.pool_refs;
  // The watches' changes the facts move past once every check holds.
  std::vector<std::pair<std::shared_ptr<FolderNameWatch>, uint64_t>> watches_taken;
  refs_now.lookups += local_history_version_needs_pool_lookup(added_unresolved, options.resolve_thumb_refs) ? 1 : 0;
  if (refs_now.lookups <= kPoolLookupsAskedOneByOne) refs_now.folders.clear();  // asked one by one from now on
  if (!folders.empty() && read.pool_refs.lookups > 0) {
    if (read.pool_refs.folders.empty()) return false;
    // The new version's segment is no other version's.
    const VersionFileRelPathMaker paths(drive_id, file_name);
    const std::string segment = paths.segment_of(id);
    const auto other_has_segment = [&](std::string_view other) {
      if (other == id) return false;
      return is_ascii_path_segment(other) ? other == segment : paths.segment_of(other) == segment;
    };
    for (const auto& document : sources.documents) {
      for (const LocalHistoryVersion& v : document.doc.versions) {
        if (other_has_segment(v.id)) return false;
      }
    }
    for (const LocalHistoryVersion& v : before.versions) {
      if (other_has_segment(v.id)) return false;
    }
    for (const CatalogVersionStub& stub : (catalog_now ? *catalog_now : read.catalog).stubs()) {
      if (other_has_segment(stub.version_id)) return false;
    }
    if (!get_folders_concern_only(state, config, drive_id, file_name, folder_rel, folders, segment, paths,
                                  read.pool_refs, refs_now, watches_taken))
      return false;
  }
  if (catalog_now) read.catalog = std::move(*catalog_now);
  if (index_now) read.index_items = std::move(*index_now);
  read.pool_refs = std::move(refs_now);
  for (const auto& [watch, through] : watches_taken) watch->take(through);
  return true;
}

// How the versions of a view derived after a save come from the view before's: with
// `plain`, the new version first, then every version before in order; otherwise
// at[i] is the position in the view before of version i, none where it was written
// anew (the new version, those whose parents were rewritten).
struct DerivedFrom {
  bool plain = true;
  std::vector<size_t> at;
};

// The branch a version is on once its defaults are filled.
std::string_view branch_of(const LocalHistoryVersion& v) {
  if (!v.branch_id || trim_unicode_whitespace(*v.branch_id).empty()) return "main";
  return *v.branch_id;
}

// The view after a save that added one version, newest of all, to the history root's
// copy and changed nothing else but, perhaps, dropped a few versions or rewrote a few
// versions' parents (derived_drops.h proves what that makes of the view; `from` then
// tells where each version of the new list comes from), made from `before` (the view kept before the save,
// made from `sources` as they were) and that version instead of the whole rebuild;
// none when what it gives cannot be proved to be what the load from the copies gives
// (the caller then makes the view as before). `before_inputs` and `inputs` are the
// stamps the two views were made at, `facts` what the load of `before` knew beside it
// (brought to the derived view when one is made). `take_before` is called once, when
// the view is proved and is then made: it answers `before` as a document the view
// may take the versions of when nothing else holds it (they are moved, not copied,
// and `before` is left without them), else null (they are copied).
//
// What each step of the load does with such a version, and why the rest stays:
//  - the copies: the lines changed the root's copy alone and only added the version
//    (the journal's apply tells), every other input stamped as before (the settings,
//    the other copies), but for what a capture writes beside the document (the
//    catalogue, the index, the pools' folders of the file), each proved by what it
//    holds to concern the new version alone (get_capture_inputs_concern_only);
//  - the clamp: per version below the most versions a load keeps (the root's copy
//    below it before and after; another copy's mark of the bound is as before);
//  - the merge: no other copy holds the id, and `before` lacks it (no stub, no
//    version of a pool), so it is the root's record as clamped;
//  - the filter and the labels: per version (one filtered out is not derived);
//  - the derivation passes: no compare pass applies; the hints' pass leaves it as it
//    is (adapter_diff_hints_leave_newest) and reaches every other one as before;
//  - normalise: per version, and the branch table: the new version is later than every
//    other, so it becomes its branch's head and no other head moves; its branch's base
//    stays where stored and is its first parent where it is the walk's first; "main"
//    is stored (the others' bases keep their walk: it moves none of theirs);
//  - the fields but the versions equal those before but its branch's stored head;
//  - the parent check: its parents among the others (nothing names a new id);
//  - the sort: it goes first (strictly the newest).
std::optional<LocalHistory> get_derived_after_save(const AppState& state, std::string_view drive_id,
                                                   std::string_view file_name, const LocalHistory& before,
                                                   const HistoryViewInputs& before_inputs,
                                                   const HistoryViewInputs& inputs, const KeptViewSources& sources,
                                                   LocalHistoryGetOptions options,
                                                   KeptViewSources::ViewFacts& facts,
                                                   const std::function<LocalHistory*()>& take_before,
                                                   DerivedFrom& from) {
  if (is_text_comparable_file(file_name) || analysis::is_timeline_compare_file(file_name)) return std::nullopt;
  // An index item retention had no room for then may find room now (the tiers count
  // by age, and the save changed the versions): the load from the copies decides.
  if (options.backfill_from_index && facts.backfill_refused) return std::nullopt;
  const KeptViewSources::Change& change = sources.last_change;
  if (!change.known || change.added.size() != 1) return std::nullopt;
  // The same save also dropped versions, or rewrote the parents of some (derived_drops.h).
  const bool drops = !change.replaced.empty() || !change.dropped.empty();
  if (drops && (change.dropped.size() > kDerivedDropsMost || change.replaced.size() > kDerivedDropsMost))
    return std::nullopt;
  if (sources.copies.empty() || sources.copies.front().document != change.document) return std::nullopt;
  // The root's journal, and what a capture writes beside it (proved below).
  std::vector<std::filesystem::path> changed;
  if (!changed_inputs(before_inputs, inputs, changed)) return std::nullopt;
  std::erase(changed, history_journal_path(sources.copies.front().path));
  const LocalHistory& root = sources.documents[change.document].doc;
  if (!local_history_names_file(root, drive_id, file_name)) return std::nullopt;
  // Below the bound the root's copy is clamped per version; a pool's copy at the bound
  // is as before (the view's mark of it stays).
  if (before.versions.empty() || root.versions.size() > kLocalHistoryMaxLoadedVersions ||
      root.versions.size() - 1 + change.dropped.size() > kLocalHistoryMaxLoadedVersions)
    return std::nullopt;
  const std::string& id = change.added.front();
  const size_t last = root.versions.size() - 1;
  const size_t at = root.versions.front().id == id ? 0 : root.versions.back().id == id ? last : VersionIdTable::kNone;
  if (at == VersionIdTable::kNone) return std::nullopt;
  // Nowhere else: not in the view before (a stub, a pool's), not in another copy.
  for (const LocalHistoryVersion& v : before.versions) {
    if (v.id == id) return std::nullopt;
  }
  for (size_t d = 0; d < sources.documents.size(); ++d) {
    if (d == change.document) continue;
    const LocalHistory& doc = sources.documents[d].doc;
    for (const LocalHistoryVersion& v : doc.versions) {
      if (v.id == id) return std::nullopt;
    }
    // Stored branch ids as the table keys them (no two stored forms of one id).
    for (const LocalHistoryBranch& b : doc.branches) {
      if (trim_unicode_whitespace(b.branch_id) != b.branch_id) return std::nullopt;
    }
  }
  LocalHistoryVersion added = root.versions[at];
  kit::apply_load_limits(added);
  if (!changed.empty() &&
      !get_capture_inputs_concern_only(state, before, sources, id, added, changed, options, facts.read,
                                       change.dropped))
    return std::nullopt;
  // The back-fill: the view before was settled and refused no item (above), so the
  // copies held every item the index listed; with the index as it was and one more
  // version in the document it adds nothing again.
  if (options.resolve_pool_refs) {
    // Looked up alone: one version's look-up finds what the folders' listings give.
    LocalHistory alone;
    alone.drive_id = before.drive_id;
    alone.file_name = before.file_name;
    alone.versions.push_back(std::move(added));
    local_history_resolve_pool_refs(state, alone, options.resolve_thumb_refs);
    added = std::move(alone.versions.front());
  }
  if (!version_reason_listed(added, before.drive_id)) return std::nullopt;
  get_fill_label(added);
  if (!adapter_diff_hints_leave_newest(state, drive_id, file_name, added, load_history_storage_pools_config(state.root),
                                       facts.hints))
    return std::nullopt;
  version_fill_defaults(added);  // as normalise fills each version again
  version_apply_semantic_inference(semantic_inference_for_file(before.file_name), added);
  // Strictly the newest of all: of the versions before the fold where the view folds
  // (the newest of a folding pair may be the one folded away).
  if (options.fold_near_duplicates && !facts.newest_unfolded) return std::nullopt;
  const uint64_t newest_ms =
      options.fold_near_duplicates ? facts.newest_unfolded->timestamp_ms : before.versions.front().timestamp_ms;
  if (added.timestamp_ms <= newest_ms || added.timestamp_ms <= before.versions.front().timestamp_ms)
    return std::nullopt;

  // The fields but the versions: as before the save but the head of the new version's branch.
  const std::string branch(branch_of(added));
  if (root.branches.size() >= 4096) return std::nullopt;  // the clamp's bound of the table
  LocalHistory head_was = change.head_before;
  const LocalHistory head_now = local_history_head(root);
  if (head_was.branches.size() != head_now.branches.size()) return std::nullopt;
  const LocalHistoryBranch* stored = nullptr;  // the stored entry the table starts from
  for (size_t i = 0; i < head_now.branches.size(); ++i) {
    const LocalHistoryBranch& b = head_now.branches[i];
    if (trim_unicode_whitespace(b.branch_id) != b.branch_id) return std::nullopt;
    if (b.branch_id != branch) continue;
    head_was.branches[i].head_version_id = b.head_version_id;
    stored = &root.branches[i];
  }
  if (!(head_was == head_now) || stored == nullptr) return std::nullopt;
  std::optional<DerivedDrops> plan;
  if (drops) {
    plan = derived_drops_plan(
        before, sources, root, head_now, id, options, facts,
        adapter_diff_hints_can_apply(state, file_name) ? state.services->find<AdapterHintAnalysis>() : nullptr);
    if (!plan) return std::nullopt;
  }
  const auto leaves = [&](size_t at_before) {
    return plan && std::binary_search(plan->gone.begin(), plan->gone.end(), at_before);
  };

  LocalHistory out = local_history_head(before);
  out.loaded_at_bound = before.loaded_at_bound;  // the root's copy was below the bound before too
  auto entry = std::find_if(out.branches.begin(), out.branches.end(),
                            [&](const LocalHistoryBranch& b) { return b.branch_id == branch; });
  if (entry == out.branches.end()) return std::nullopt;
  entry->head_version_id = added.id;
  // Its branch's base: stored, or its first parent where it is the walk's first (the
  // root's records come first in the walk); anywhere else the first of its branch in
  // the walk could be one a pool's copy replaced or added, not proved here.
  if (stored->base_version_id && trim_unicode_whitespace(*stored->base_version_id).empty()) return std::nullopt;
  if (!stored->base_version_id) {
    if (at != 0) return std::nullopt;
    entry->base_version_id = added.parent_ids.empty() ? added.id : added.parent_ids.front();
  }
  // "main", made from the walk's first when no branch names it: stored.
  if (branch != "main" && std::none_of(root.branches.begin(), root.branches.end(),
                                       [](const LocalHistoryBranch& b) { return b.branch_id == "main"; }))
    return std::nullopt;
  // The checks of the new version against the others, on the view before's versions
  // (the new list's from the second on): its parents among them or, where the view
  // folds, the newest before the fold; none its own id (a new leaf closes no cycle).
  std::vector<std::string_view> parents;  // trimmed, not blank
  for (const std::string& parent : added.parent_ids) {
    const std::string_view trimmed = trim_unicode_whitespace(parent);
    if (trimmed.empty()) continue;
    if (trimmed == added.id) return std::nullopt;
    parents.push_back(trimmed);
  }
  // Where each is listed: one walk over the versions for all of them.
  std::vector<size_t> listed(parents.size(), VersionIdTable::kNone);
  if (!parents.empty()) {
    size_t left = parents.size();
    for (size_t i = 0; i < before.versions.size() && left > 0; ++i) {
      const std::string& listed_id = before.versions[i].id;
      for (size_t p = 0; p < parents.size(); ++p) {
        if (listed[p] == VersionIdTable::kNone && parents[p] == listed_id) {
          listed[p] = i;
          --left;
        }
      }
    }
  }
  for (const size_t at_listed : listed) {
    if (at_listed != VersionIdTable::kNone && leaves(at_listed)) return std::nullopt;  // a parent that leaves
  }
  if (options.fold_near_duplicates) {
    // Folded with the newest before (the first of the list the fold was given) only
    // where the two may fold; otherwise the fold of the others is as before (a
    // version's place depends only on those linked to it, one after the other).
    if (versions_may_fold(added, *facts.newest_unfolded)) return std::nullopt;
    for (size_t p = 0; p < parents.size(); ++p) {
      if (listed[p] == VersionIdTable::kNone && parents[p] != facts.newest_unfolded->id) return std::nullopt;
    }
  } else {
    // As local_history_validate_added_versions finds it sound: every parent listed.
    for (const size_t at_listed : listed) {
      if (at_listed == VersionIdTable::kNone) return std::nullopt;
    }
  }
  parents.clear();  // they view the new version's entries, which move below
  // The ids of the parents listed, copied before the records move.
  std::vector<std::string> listed_ids;
  for (const size_t at_listed : listed) {
    if (at_listed != VersionIdTable::kNone) listed_ids.push_back(before.versions[at_listed].id);
  }

  // The plan's changes to the view before's versions (positions from `offset` on): the
  // parents rewritten (each listed and not the version's own: all but the blank ones
  // kept, as both the fold's retain_known_parent_ids and the pass after the graph check
  // keep them), those that leave taken out.
  const auto apply_plan = [&](LocalHistoryVersions& list, size_t offset) {
    if (!plan) return;
    for (const DerivedDrops::Rewritten& r : plan->rewritten) {
      std::vector<std::string> kept = r.parents;
      std::erase_if(kept, [](const std::string& parent) { return trim_unicode_whitespace(parent).empty(); });
      list[offset + r.at].parent_ids = std::move(kept);
    }
    if (plan->gone.empty()) return;
    size_t to = offset + plan->gone.front();
    size_t g = 0;
    for (size_t i = to; i < list.size(); ++i) {
      if (g < plan->gone.size() && offset + plan->gone[g] == i) {
        ++g;
        continue;
      }
      if (to != i) list[to] = std::move(list[i]);
      ++to;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(to), list.end());
  };
  // Where each version of the new list comes from (its text taken from the view before's).
  from.plain = !plan;
  if (plan) {
    from.at.clear();
    from.at.reserve(before.versions.size() + 1);
    from.at.push_back(VersionIdTable::kNone);
    size_t g = 0;
    size_t r = 0;
    for (size_t j = 0; j < before.versions.size(); ++j) {
      if (g < plan->gone.size() && plan->gone[g] == j) {
        ++g;
        continue;
      }
      const bool rewritten = r < plan->rewritten.size() && plan->rewritten[r].at == j;
      if (rewritten) ++r;
      from.at.push_back(rewritten ? VersionIdTable::kNone : j);
    }
  }

  // Proved: the list is the new version and the view before's versions, taken from it
  // when nothing else holds it, else copied.
  LocalHistory* owned = take_before();
  if (owned != nullptr) apply_plan(owned->versions, 0);
  if (owned != nullptr && owned->versions.front_room() > 0) {
    out.versions = std::move(owned->versions);
    out.versions.insert(out.versions.begin(), std::move(added));
  } else if (owned != nullptr) {
    // No room before the first: a new block, made present at once, the records moved
    // into it after room for the versions of the next saves (slots kept empty before
    // the first, as an erase at the front keeps them).
    const size_t count = owned->versions.size() + 1;
    const size_t room = count / 16 + 8;
    out.versions.make_back_room(room + count);
    populate_for_writing(out.versions.data(), out.versions.capacity() * sizeof(LocalHistoryVersion));
    out.versions.insert(out.versions.end(), room, LocalHistoryVersion{});
    out.versions.push_back(std::move(added));
    out.versions.insert(out.versions.end(), std::make_move_iterator(owned->versions.begin()),
                        std::make_move_iterator(owned->versions.end()));
    out.versions.erase(out.versions.begin(), out.versions.begin() + static_cast<std::ptrdiff_t>(room));
  } else {
    out.versions.reserve(before.versions.size() + 1);
    out.versions.push_back(std::move(added));
    out.versions.insert(out.versions.end(), before.versions.begin(), before.versions.end());
    apply_plan(out.versions, 1);
  }
  LocalHistoryVersion& first_version = out.versions.front();
  if (options.fold_near_duplicates) {
    facts.newest_unfolded = first_version;
    facts.unfolded = facts.unfolded + 1 - (plan ? plan->gone.size() : 0);
    // Its parents kept among the versions listed (nothing names the new one): the ids
    // of the listed records, copied above, not the parent entries, which
    // retain_known_parent_ids erases from below and so moves (a short one's characters
    // with it).
    std::unordered_set<std::string_view> known(listed_ids.begin(), listed_ids.end());
    retain_known_parent_ids(first_version.parent_ids, first_version.id, known);
  } else {
    std::erase_if(first_version.parent_ids,
                  [](const std::string& parent) { return trim_unicode_whitespace(parent).empty(); });
  }
  return out;
}

// The load of local_history_get made from kept copies of the document instead of a
// read: the same view when it is settled (`*settled`); an unsettled one is to be
// dropped (what it derived must be written back by a load with a handle).
IoResult<LocalHistory> get_from_sources(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                        KeptViewSources& sources, LocalHistoryGetOptions options,
                                        bool* settled, KeptViewSources::ViewFacts* facts) {
  const HistoryStoragePoolsConfig config = load_history_storage_pools_config(state.root);
  bool stored = false;
  if (auto current = resolve_data_path(state.root, local_history_rel_path(drive_id, file_name)); current.ok()) {
    const std::filesystem::path at = current->lexically_normal();
    for (const KeptViewSources::Copy& copy : sources.copies)
      stored = stored || (copy.document != KeptViewSources::kNoDocument && copy.path.lexically_normal() == at);
  }
  GetWriteBack write_back = GetWriteBack::probe(stored);
  return get_from_merged(state, drive_id, file_name, kept_view_sources_merge(sources, drive_id, file_name),
                         write_back, config, options, settled, facts);
}

// Adds the stamp of the data file `rel` (a fixed name under the data root or the
// history root) to `inputs`.
void add_data_file(const AppState& state, std::string_view rel, HistoryViewInputs& inputs) {
  if (auto path = resolve_data_path(state.root, rel); path.ok()) inputs.add(*path);
}

// What a history for use of the file with `options` is made from, stamped now.
HistoryViewInputs view_inputs(const AppState& state, std::string_view drive_id, std::string_view file_name,
                              LocalHistoryGetOptions options) {
  HistoryViewInputs inputs;
  inputs.add(state.root);  // the recovery folders are found by listing it
  add_data_file(state, kHistoryStoragePoolsRel, inputs);
  add_data_file(state, kSpilloverFoldersRel, inputs);
  add_data_file(state, kHistoryFolderConfigRel, inputs);
  add_data_file(state, kAppPreferencesRel, inputs);
  add_data_file(state, kArchiveActivityCatalogRel, inputs);
  const std::string part = archive_catalog_part_rel(drive_id, file_name);
  add_data_file(state, part, inputs);
  if (auto path = resolve_data_path(state.root, part); path.ok()) inputs.add(archive_catalog_journal_path(*path));
  if (options.backfill_from_index) add_data_file(state, kHistoryIndexRel, inputs);
  std::vector<std::filesystem::path> folders;
  for (const auto& path : local_history_copy_paths(state, drive_id, file_name)) {
    inputs.add(path);
    inputs.add(history_journal_path(path));
    // The stored files of its versions lie beside each copy.
    if (options.resolve_pool_refs && std::find(folders.begin(), folders.end(), path.parent_path()) == folders.end()) {
      folders.push_back(path.parent_path());
    }
  }
  for (const auto& folder : folders) inputs.add(folder);
  return inputs;
}

std::string view_key(const AppState& state, std::string_view drive_id, std::string_view file_name,
                     LocalHistoryGetOptions options) {
  std::string key = state.root.string();
  key += '\0';
  key += drive_id;
  key += '\0';
  key += file_name;
  key += '\0';
  for (bool bit : {options.backfill_from_index, options.resolve_pool_refs, options.resolve_thumb_refs,
                   options.fold_near_duplicates}) {
    key += bit ? '1' : '0';
  }
  return key;
}

}  // namespace

IoResult<LocalHistory> local_history_get(const AppState& state, std::string_view drive_id,
                                         std::string_view file_name, LocalHistoryGetOptions options) {
  return get_without_handle(state, drive_id, file_name, options, nullptr);
}

IoResult<std::shared_ptr<const LocalHistory>> local_history_get_shared(const AppState& state, std::string_view drive_id,
                                                                      std::string_view file_name,
                                                                      LocalHistoryGetOptions options) {
  auto* views = state.services ? state.services->find<KeptHistoryViews>() : nullptr;
  if (views == nullptr) {
    auto doc = get_without_handle(state, drive_id, file_name, options, nullptr);
    if (!doc.ok()) return std::move(doc).take_failure();
    return std::shared_ptr<const LocalHistory>(std::make_shared<LocalHistory>(std::move(doc).value()));
  }
  const std::string key = view_key(state, drive_id, file_name, options);
  // Stamped before the load: whatever changes while it runs gives the next load other
  // stamps, so a view is never kept as newer than it is.
  HistoryViewInputs inputs = view_inputs(state, drive_id, file_name, options);
  // A view dropped is freed once the load is done, on the store's thread.
  KeptHistoryViews::Dropped dropped(*views);
  KeptHistoryViews::Stale stale;
  if (auto kept = views->find(key, inputs, &dropped, &stale)) return kept;
  if (stale.view) {
    if (std::function<void()> hook = stale_view_hook()) hook();  // a copy: the hook may clear itself
  }
  // The copies the last view was made from, brought to the document as it now stands
  // (a save appended to its journal), or read now.
  std::unique_ptr<KeptViewSources> sources = views->take_sources(key);
  std::optional<KeptViewSources::ViewFacts> facts;  // of the view the sources were kept with
  if (sources) facts = std::exchange(sources->view_facts, std::nullopt);
  if (sources && !kept_view_sources_refresh(state, drive_id, file_name, *sources, views->racy_ns())) sources.reset();
  // The save's change applied to the view before, where that is proved to give the view
  // the copies give. Only to the view the sources' facts are of: another load may have
  // taken the sources since this one was handed the stale view, and kept its own view
  // with them, made with changes this view lacks.
  if (sources && stale.view && facts && facts->of_view(stale.view)) {
    // The texts of the view before, when they were written, give the new view's (the
    // view before's versions follow the new one, as they were).
    std::shared_ptr<const VersionTexts> texts;
    const auto take_before = [&]() -> LocalHistory* {
      texts = views->take_texts(key, stale.view);
      if (!KeptHistoryViews::held_alone(stale.view, texts)) return nullptr;
      views->count_taken_over();
      // The views the facts are of are made below, each a LocalHistory of its own
      // (std::make_shared<LocalHistory>), shared read-only: held by nothing else, it
      // is this load's to take apart.
      return const_cast<LocalHistory*>(stale.view.get());
    };
    DerivedFrom from;
    if (auto derived = get_derived_after_save(state, drive_id, file_name, *stale.view, stale.inputs, inputs, *sources,
                                              options, *facts, take_before, from)) {
      std::shared_ptr<const LocalHistory> view = std::make_shared<LocalHistory>(std::move(*derived));
      std::shared_ptr<const VersionTexts> view_texts;
      if (texts) {
        view_texts = from.plain ? VersionTexts::with_new_first(view, *texts)
                                : VersionTexts::with_taken(view, *texts, from.at);
        dropped.hold(std::move(texts));
      }
      sources->view_facts = std::move(facts);
      sources->view_facts->view = view;
      views->count_derived();
      dropped.hold(std::move(stale.view));
      views->keep(key, std::move(inputs), view, std::move(sources), true, &dropped, std::move(view_texts));
      return view;
    }
  }
  if (stale.view) dropped.hold(std::move(stale.view));
  if (!sources) sources = kept_view_sources_read(state, drive_id, file_name, views->racy_ns());
  bool settled = false;
  if (sources) {
    KeptViewSources::ViewFacts made;
    made.read.watches = &views->folder_watches();
    auto doc = get_from_sources(state, drive_id, file_name, *sources, options, &settled, &made);
    if (doc.ok() && settled) {
      std::shared_ptr<const LocalHistory> view = std::make_shared<LocalHistory>(std::move(doc).value());
      made.view = view;
      sources->view_facts = std::move(made);
      views->keep(key, std::move(inputs), view, std::move(sources), true, &dropped);
      return view;
    }
  }
  // What the sources cannot stand for: a load with a handle, which writes back what it
  // derives and repairs what it must. Its view is answered again only when it is
  // settled; the sources are kept either way (what it writes back is a line the next
  // load applies to them, or a whole write they are read afresh after).
  auto doc = get_without_handle(state, drive_id, file_name, options, &settled);
  if (!doc.ok()) return std::move(doc).take_failure();
  std::shared_ptr<const LocalHistory> view = std::make_shared<LocalHistory>(std::move(doc).value());
  views->keep(key, std::move(inputs), view, std::move(sources), settled, &dropped);
  return view;
}

IoResult<LocalHistory> local_history_get(const AppState& state, std::string_view drive_id,
                                         std::string_view file_name, FileHistory& history,
                                         LocalHistoryGetOptions options) {
  return get_for_use(state, drive_id, file_name, &history, false, options);
}

void set_history_get_write_back_hook_for_testing(std::function<void()> hook) { write_back_hook() = std::move(hook); }

void set_history_get_stale_view_hook_for_testing(std::function<void()> hook) { stale_view_hook() = std::move(hook); }

}  // namespace kelvo::history
