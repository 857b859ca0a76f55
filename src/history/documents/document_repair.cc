/*
 * Replaces a damaged history document with one rebuilt from the version files still in the stores.
 * local_history_repair_damaged drives it: it salvages content hashes from the damaged text, sets
 * that file aside, has the folders of the main root and the pools scanned, takes details from the
 * history index, and restores hashes from other copies, delta manifests, the timeline archive and
 * the catalogue. The result is saved in place of the damaged document, recorded in a damage notice
 * and normalized for the caller. Reading the old text has to precede moving it, and moving it has
 * to precede the save.
 */
#include "history/documents/document_repair.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/move_aside.h"
#include "core/data_paths.h"
#include "core/history_root.h"
#include "history/chunks/delta_manifest.h"
#include "history/chunks/version_content.h"
#include "history/documents/document_copies.h"
#include "history/documents/document_hash_salvage.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_load.h"
#include "history/documents/document_normalize.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/hooks/archive_hooks.h"
#include "history/index/archive_catalog_file.h"
#include "history/index/history_damage_notice_file.h"
#include "history/index/history_index_file.h"
#include "history/location/storage_pool_resolution.h"
#include "history/versions/save_reasons.h"
#include "history/versions/version_paths.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSnapshotSuffix = ".bin";
// No file name ends with both, so each thumbnail yields one id; when an id has both kinds, the
// first one listed is taken.
constexpr std::array<std::string_view, 2> kThumbSuffixes = {".thumb.png", ".thumb.comp.png"};

// One stored version found in a folder.
struct FoundVersion {
  std::string id;
  std::string stored_rel;
  std::string thumb_rel;
  bool delta = false;
  // The bytes of a snapshot file, or the content size a delta's manifest states; 0 when the
  // manifest can't be loaded.
  uint64_t size = 0;
  uint64_t modified_ms = 0;
  // Empty for the main history root.
  std::optional<std::string> pool_id;
};

// The time an id "ev_<ms>_…" carries.
std::optional<uint64_t> id_time(std::string_view id) {
  // "ev_1700_ab" gives 1700. "ev_1700" without the second underscore, "ev__ab" without digits and
  // a number too big for 64 bits give none, and version_of then falls back to the file's time.
  if (!id.starts_with("ev_")) return std::nullopt;
  id.remove_prefix(3);
  uint64_t ms = 0;
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), ms);
  if (error != std::errc() || end == id.data() || end == id.data() + id.size() || *end != '_') return std::nullopt;
  return ms;
}

uint64_t modified_ms(const struct stat& st) {
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// The stored versions of the folder `folder_rel` under `root`, by id; an id found
// already (in an earlier root) is kept as it was.
void find_in_folder(const fs::path& root, const std::string& folder_rel, const std::optional<std::string>& pool_id,
                    std::map<std::string, FoundVersion>& found) {
  auto folder = history_rel_to_abs(root, folder_rel);
  if (!folder.ok()) return;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) return;
  // The names are gathered before they are interpreted because a directory lists its files in no
  // set order: a thumbnail may come after its snapshot.
  std::vector<std::pair<std::string, struct stat>> files;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is skipped like a folder, whatever it points
    // to.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.emplace_back(it->path().filename().string(), st);
  }
  std::map<std::string, std::string> thumbs;  // version id -> thumbnail name
  for (const auto& [name, st] : files) {
    for (std::string_view suffix : kThumbSuffixes) {
      if (name.size() > suffix.size() && name.ends_with(suffix)) thumbs.emplace(name.substr(0, name.size() - suffix.size()), name);
    }
  }
  for (const auto& [name, st] : files) {
    FoundVersion v;
    if (name.size() > kSnapshotSuffix.size() && name.ends_with(kSnapshotSuffix)) {
      v.id = name.substr(0, name.size() - kSnapshotSuffix.size());
      v.size = static_cast<uint64_t>(st.st_size);
    } else if (name.size() > kManifestSuffix.size() && name.ends_with(kManifestSuffix)) {
      v.id = name.substr(0, name.size() - kManifestSuffix.size());
      v.delta = true;
      // A manifest that can't be loaded still leaves its version in the result, with size 0.
      if (auto manifest = load_local_delta_manifest(*folder / name); manifest.ok()) v.size = manifest->size;
    } else {
      continue;
    }
    // Within one folder this also settles an id that has both a snapshot and a manifest: the first
    // one listed stays.
    if (found.contains(v.id)) continue;
    v.stored_rel = folder_rel + "/" + name;
    if (auto thumb = thumbs.find(v.id); thumb != thumbs.end()) v.thumb_rel = folder_rel + "/" + thumb->second;
    v.modified_ms = modified_ms(st);
    v.pool_id = pool_id;
    // The key gets a string of its own, since v and the id in it are moved from in the same call.
    std::string id = v.id;
    found.emplace(std::move(id), std::move(v));
  }
}

// Turns a found file into a version record. What the file can't tell, such as the reason, pin,
// note and tags, comes from its index item; with no item the reason is "saved" and the others keep
// their defaults. The content hash stays unset here for local_history_restore_hashes to fill.
LocalHistoryVersion version_of(const FoundVersion& found, const RecentFileItem* item) {
  LocalHistoryVersion v;
  v.id = found.id;
  // The id's own time goes first, as a file's modification time can change when the file is
  // copied.
  v.timestamp_ms = id_time(found.id).value_or(found.modified_ms);
  v.reason = item ? item->reason : std::string("saved");
  v.reason_label = reason_label_or_default(v.reason, item ? item->reason_label : std::string());
  if (item && item->risk_detail) v.risk_detail = *item->risk_detail;
  v.size_bytes = found.size;
  v.snapshot_rel = found.stored_rel;
  v.thumb_rel = found.thumb_rel;
  v.source = std::string("local");
  v.storage = RecentItemStorage{.type = "local"};
  v.branch_id = "main";
  v.commit_kind = std::string(found.delta ? "delta" : "snapshot");
  v.semantic_mode = "none";
  if (found.pool_id) v.storage_pool_id = *found.pool_id;
  if (item) {
    v.pinned = item->pinned;
    v.is_milestone = item->is_milestone;
    if (item->milestone_title) v.milestone_title = *item->milestone_title;
    v.note = item->note;
    v.tags = item->tags;
  }
  return v;
}

// The backup the load set an oversized document aside as, the newest when several.
std::optional<fs::path> oversized_backup_of(const fs::path& path) {
  std::error_code ec;
  std::optional<fs::path> newest;
  const std::string prefix = path.filename().string() + ".oversized.";
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The names share the prefix, so the comparison is decided by what follows it; this finds the
    // newest as long as those endings sort by age.
    if (name.starts_with(prefix) && (!newest || name > newest->filename().string())) newest = it->path();
  }
  return newest;
}

// The hashes the file's own rows in the timeline archive and its stubs in the
// catalogue keep for the versions of `wanted` (id -> the version's time), each only
// from a row or stub of this file whose version id and time are the version's; an id
// the two give different hashes for gets none.
std::map<std::string, std::string> hashes_kept_beside(const AppState& state, std::string_view drive_id,
                                                      const FileKey& key,
                                                      const std::map<std::string, uint64_t>& wanted) {
  // Every row of the file: as many as its history holds, which the repair reads anyway.
  constexpr size_t kAllRows = std::numeric_limits<uint32_t>::max();
  std::map<std::string, std::string> found;
  std::set<std::string> disputed;
  // The first hash offered stays. With X from the archive, Y from the catalogue part and X from
  // the whole catalogue, the id becomes disputed; it is erased after the sources are read, since
  // erasing it at once would let the last X back in.
  const auto offer = [&](const std::string& id, uint64_t time, const std::optional<std::string>& hash) {
    const auto want = wanted.find(id);
    if (want == wanted.end() || want->second != time) return;
    auto checked = expected_content_sha256({"", std::nullopt, hash});
    if (!checked) return;
    auto [at, added] = found.emplace(id, *checked);
    if (!added && at->second != *checked) disputed.insert(id);
  };
  // The archive lists the file's rows by its drive id and name: no other file's row.
  if (auto rows = timeline_archive_list_file_versions(state, drive_id, key.str(), kAllRows); rows.ok()) {
    for (const LocalHistoryVersion& row : *rows) offer(row.id, row.timestamp_ms, row.content_hash);
  }
  const std::string file_key = archive_catalog_file_key(drive_id, key.str());
  const auto offer_stubs = [&](const ArchiveActivityCatalog& catalog) {
    auto stubs = catalog.file_versions.find(file_key);
    if (stubs == catalog.file_versions.end()) return;
    for (const CatalogVersionStub& stub : stubs->second) {
      offer(stub.version_id, stub.timestamp_ms,
            stub.content_hash.empty() ? std::nullopt : std::optional<std::string>(stub.content_hash));
    }
  };
  // A source that fails to load adds nothing and does not stop the others.
  if (auto part = load_archive_catalog_file(state.root, archive_catalog_part_rel(drive_id, key.str())); part.ok()) {
    offer_stubs(**part);
  }
  if (archive_catalog_whole_file_present(state.root)) {
    if (auto whole = load_archive_activity_catalog(state.root); whole.ok()) offer_stubs(**whole);
  }
  for (const std::string& id : disputed) {
    std::cerr << "history.json repair: the archive and the catalogue give version " << id
              << " different content hashes; it keeps none" << std::endl;
    found.erase(id);
  }
  return found;
}

uint64_t wall_ms(const AppState& state) {
  return state.services && state.services->clock ? unix_ms_from(state.services->clock->wall_now()) : now_ms();
}

}  // namespace

// Other errors do not count as damage: repairing on a failed read, for example, could set aside an
// intact document. The messages are matched as text, so they have to stay the same as those the
// load reports.
bool local_history_is_damaged(const IoError& error) {
  return error.kind == IoErrorKind::invalid_data &&
         (error.message == "invalid_json" || error.message == kLocalHistoryNamesOtherFile ||
          error.message == "local_history_json_too_large");
}

// Fills missing hashes source by source and returns how many versions end without one. Salvaged
// hashes passed in win over those of the copies, because emplace leaves an existing entry alone; a
// delta found in neither is computed from its chunks, and the archive and catalogue are asked
// last. A usable hash already in doc is not replaced.
size_t local_history_restore_hashes(const AppState& state, const HistoryStoragePoolsConfig& config,
                                    std::string_view drive_id, const FileKey& key,
                                    std::map<std::string, std::string> hashes, LocalHistory& doc) {
  // The other copies of the document (a pool's, an older root's) as they were saved.
  const HistoryDocumentCopies copies = find_history_document_copies(state.root, config, drive_id, key.str());
  for (const HistoryDocumentCopy& copy : copies.copies) {
    for (const LocalHistoryVersion& v : copy.doc().versions) {
      if (auto hash = expected_content_sha256({"", std::nullopt, v.content_hash})) hashes.emplace(v.id, *hash);
    }
  }
  std::map<std::string, uint64_t> wanted;  // id -> time of the versions still without one
  for (LocalHistoryVersion& v : doc.versions) {
    if (expected_content_sha256({"", std::nullopt, v.content_hash})) continue;
    if (auto found = hashes.find(v.id); found != hashes.end()) {
      v.content_hash = found->second;
      continue;
    }
    // A delta's chunks are checked against their addresses: the content its manifest
    // gives is the content it was stored with.
    if (v.commit_kind.value_or("") == "delta") {
      auto computed = delta_content_sha256(state.root, config, {v.snapshot_rel, v.storage_pool_id, std::nullopt});
      if (computed.ok()) {
        v.content_hash = std::move(computed).value();
        continue;
      }
    }
    // Reached by a snapshot with no known hash and by a delta whose content could not be computed.
    wanted.emplace(v.id, v.timestamp_ms);
  }
  // Spares reading the archive and the catalogue.
  if (wanted.empty()) return 0;
  // Then what the timeline archive's rows and the catalogue kept of them.
  const std::map<std::string, std::string> beside = hashes_kept_beside(state, drive_id, key, wanted);
  size_t unverified = 0;
  for (LocalHistoryVersion& v : doc.versions) {
    if (!wanted.contains(v.id) || expected_content_sha256({"", std::nullopt, v.content_hash})) continue;
    if (auto found = beside.find(v.id); found != beside.end()) {
      v.content_hash = found->second;
      continue;
    }
    ++unverified;
  }
  return unverified;
}

// Works from the stores and the index without reading the damaged document, and returns a document
// without versions when no stored file is found.
LocalHistory local_history_rebuild_from_stores(const AppState& state, std::string_view drive_id, const FileKey& key,
                                               const HistoryStoragePoolsConfig& config) {
  LocalHistory doc = new_local_history(std::string(drive_id), key.str());
  const std::string folder_rel = local_history_dir_rel_path(drive_id, key.str());
  std::map<std::string, FoundVersion> found;
  // The main root is scanned before the pools, and the pools by priority, so a version stored
  // twice is taken from the first of these.
  find_in_folder(history_root(state.root), folder_rel, std::nullopt, found);
  for (size_t at : pools_in_priority_order(config.secondary_pools)) {
    const SecondaryHistoryPool& pool = config.secondary_pools[at];
    if (pool.pool_id.empty() || pool.path.empty()) continue;
    find_in_folder(storage_pool_root(state.root, config, pool.pool_id), folder_rel, pool.pool_id, found);
  }

  std::map<std::string, RecentFileItem> items;
  // Without a readable index the versions are still rebuilt, just with default details.
  if (auto index = history_index_load(state.root); index.ok()) {
    for (RecentFileItem& item : index->recent) {
      if (item.drive_id == drive_id && item.file_name == key.str()) items.emplace(item.id, std::move(item));
    }
  }
  for (const auto& [id, stored] : found) {
    auto item = items.find(id);
    doc.versions.push_back(version_of(stored, item == items.end() ? nullptr : &item->second));
  }
  // `found` is ordered by id, and the stable sort keeps that order among equal times: times 5, 3,
  // 3 for ids a, b, c give b, c, a.
  std::stable_sort(doc.versions.begin(), doc.versions.end(),
                   [](const LocalHistoryVersion& a, const LocalHistoryVersion& b) { return a.timestamp_ms < b.timestamp_ms; });
  // The scan yields no ancestry, so the versions are chained by time: of A, B, C, B gets A as its
  // parent, C gets B and A gets none. Starting at 1 also covers an empty list.
  for (size_t i = 1; i < doc.versions.size(); ++i) doc.versions[i].parent_ids = {doc.versions[i - 1].id};
  return doc;
}

// Returns the rebuilt document, the original `damage` when the old file can't be located or set
// aside, or the save's error when no document was left in place.
IoResult<LocalHistory> local_history_repair_damaged(const AppState& state, std::string_view drive_id,
                                                    const FileKey& key, const IoError& damage) {
  const std::string rel = local_history_rel_path(drive_id, key.str());
  auto path = resolve_data_path(state.root, rel);
  if (!path.ok()) return failure(damage);
  // What the damaged document still says of its versions' hashes, read before it is
  // set aside (an oversized one was set aside unread by the load: its backup is kept).
  std::map<std::string, std::string> hashes;
  std::optional<fs::path> kept_oversized;
  if (damage.message == "local_history_json_too_large") {
    kept_oversized = oversized_backup_of(*path);
    if (!kept_oversized) return failure(damage);
  } else {
    // Text that can't be read just means fewer salvaged hashes; the repair goes on.
    if (auto text = read_file_capped_at(*path, kLocalHistoryReadMaxBytes); text.ok()) {
      hashes = content_hashes_in_text(*text);
    }
    if (auto journal = read_file_capped_at(history_journal_path(*path), kLocalHistoryReadMaxBytes); journal.ok()) {
      // emplace lets a hash from the document's own text stand over the journal's.
      for (auto& [id, hash] : content_hashes_in_text(*journal, true)) hashes.emplace(id, std::move(hash));
    }
  }
  // Has to succeed before the rebuild is saved, so that the save does not replace the damaged
  // original.
  auto kept = kept_oversized ? IoResult<fs::path>(*kept_oversized) : move_aside(*path, "corrupt");
  if (!kept.ok()) {
    std::cerr << "history.json damaged at " << log_path_label(rel)
              << ", could not be set aside: " << kept.error().message << std::endl;
    return failure(damage);
  }
  const HistoryStoragePoolsConfig config = load_history_storage_pools_config(state.root);
  LocalHistory doc = local_history_rebuild_from_stores(state, drive_id, key, config);
  const size_t unverified = local_history_restore_hashes(state, config, drive_id, key, std::move(hashes), doc);
  if (auto saved = local_history_persist(state, rel, doc, config); !saved.ok()) {
    std::error_code ec;
    std::cerr << "history.json damaged at " << log_path_label(rel)
              << ", its rebuild could not be saved: " << saved.error().message << std::endl;
    // A failure after the write (the orphan removal's) leaves the rebuilt document in
    // place; before it, no fresh document may begin over the history: it goes back.
    if (!fs::exists(fs::symlink_status(*path, ec))) {
      // A document moved by this repair goes back; an oversized backup was moved by the load and
      // stays where it is. When a document is already in place, the failed save instead falls
      // through to the report and the notice below.
      if (!kept_oversized) (void)::rename(kept->c_str(), path->c_str());
      return std::move(saved).take_failure();
    }
  }
  std::cerr << "history.json damaged at " << log_path_label(rel) << " (" << damage.message << "): kept as "
            << kept->filename().string() << ", " << doc.versions.size() << " versions rebuilt from the stores, "
            << unverified << " without their content hash" << std::endl;
  // Added once a rebuilt document is in place, so a repair that returned early leaves no notice.
  history_damage_notice_add(state.root, DamagedHistoryFile{.drive_id = std::string(drive_id),
                                                           .file_name = key.str(),
                                                           .kept_as = kept->filename().string(),
                                                           .versions_rebuilt = static_cast<uint32_t>(doc.versions.size()),
                                                           .at_ms = wall_ms(state)});
  // Runs after the save, so this call shapes the document handed back and not the file just
  // written.
  local_history_normalize(doc);
  return doc;
}

}  // namespace kelvo::history
