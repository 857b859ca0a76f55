/*
 * Gives old versions that carry only the bare spill-over id an id that names the folder their copy
 * is really in. The first pass collects such versions from the history documents; later passes
 * take only those the stored state lists as unfound. Each file's versions are looked for in a
 * fixed list of places, and the document is committed once with the new ids. Whatever could not be
 * found or saved goes into the next state, so it is tried again, and an empty state means the work
 * is finished.
 */
#include "history/location/spillover_migration.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <utility>

#include "base/move_aside.h"
#include "base/utf8.h"
#include "core/history_root.h"
#include "core/json_file.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_history.h"
#include "history/index/history_index_rebuild.h"
#include "history/location/cloud_spillover.h"
#include "history/location/spillover_folders.h"
#include "history/location/storage_pools_config.h"
#include "history/versions/version_paths.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

using FileRef = std::pair<std::string, std::string>;  // drive id, file name

// The state as stored; none when there is none yet (or it was damaged: set aside, so
// the whole pass runs again).
std::optional<SpilloverRecordState> load_state(const fs::path& data_root) {
  auto stored = read_json_capped<SpilloverRecordState>(data_root, kSpilloverRecordedRel);
  if (stored.ok()) return std::move(stored).value();
  // No state yet is the normal first run and is passed over silently; other read errors try to set
  // the file aside and are logged.
  if (stored.error().kind != IoErrorKind::not_found) {
    if (auto path = resolve_data_path(data_root, kSpilloverRecordedRel); path.ok()) {
      auto backup = move_aside(*path, "corrupt");
      std::cerr << "cloud spill-over record state "
                << (backup.ok() ? "moved aside (backup=" + backup->filename().string() + ")"
                                : "could not be moved aside: " + backup.error().message)
                << "\n";
    }
  }
  return std::nullopt;
}

// Where a spill-over copy may be, in the order they are looked in.
std::vector<fs::path> places_to_look(const fs::path& data_root, const HistoryStoragePoolsConfig& config) {
  // The order decides when several places hold a matching copy, as the first match wins: the
  // folder set now, then the secondary pools as configured, then the history root.
  std::vector<fs::path> places;
  if (auto set_now = cloud_spillover_folder(data_root, config)) places.push_back(*set_now);
  for (const auto& pool : config.secondary_pools) {
    const std::string_view path = trim_unicode_whitespace(pool.path);
    if (!path.empty()) places.push_back(fs::path(std::string(path)));
  }
  places.push_back(history_root(data_root));
  return places;
}

bool holds_copy(const fs::path& folder, const LocalHistoryVersion& v) {
  auto file = history_rel_to_abs(folder, v.snapshot_rel);
  if (!file.ok()) return false;
  struct stat st {};
  if (::lstat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A size of 0 is taken as unknown, so any regular file matches. Otherwise the sizes must agree:
  // a 480-byte file is not the copy of a version recorded with 500.
  return v.size_bytes == 0 || static_cast<uint64_t>(st.st_size) == v.size_bytes;
}

// An id that already has a folder number does not equal the bare id, so a recorded version is not
// picked up again. A blank path leaves no file to look for.
bool has_bare_id(const LocalHistoryVersion& v) {
  return v.storage_pool_id && trim_unicode_whitespace(*v.storage_pool_id) == kCloudSpilloverPoolId &&
         !trim_unicode_whitespace(v.snapshot_rel).empty();
}

// Records the folder of each of the file's `ids` that still has the bare id; the ids
// left unfound go to `unfound`.
size_t record_file(const AppState& state, const HistoryStoragePoolsConfig& config, const std::vector<fs::path>& places,
                   const FileRef& file, const std::vector<std::string>& ids, std::vector<SpilloverVersionRef>& unfound) {
  // Returns 0, the count of recorded versions, so the caller can return it directly; all ids of
  // the file are then tried again on the next pass.
  const auto all_unfound = [&] {
    for (const auto& id : ids) unfound.push_back({file.first, file.second, id});
    return size_t{0};
  };
  auto history = FileHistory::open_for_write(state, file.first, FileKey::of(file.second));
  if (!history.ok()) return all_unfound();
  if (!history->existed()) return 0;  // no document any more: nothing to find
  std::map<std::string, std::string> found;  // version id -> pool id
  for (const auto& v : history->doc().versions) {
    // The bare id is checked again because the document may have changed since the ids were
    // collected. An id that is gone or already recorded is dropped without going to `unfound`.
    if (!has_bare_id(v) || std::find(ids.begin(), ids.end(), v.id) == ids.end()) continue;
    std::optional<std::string> pool_id;
    for (const auto& place : places) {
      if (!holds_copy(place, v)) continue;
      // This gives none when the folder list can't be read or written. The version then keeps its
      // bare id and counts as unfound, even though its copy was seen.
      pool_id = spillover_pool_id_for_folder(state.root, place);
      break;
    }
    if (pool_id) {
      found[v.id] = *pool_id;
    } else {
      unfound.push_back({file.first, file.second, v.id});
    }
  }
  // Leaves before edit and commit, so a document in which nothing was found is not written.
  if (found.empty()) return 0;
  for (auto& v : history->edit().versions) {
    if (auto it = found.find(v.id); it != found.end()) v.storage_pool_id = it->second;
  }
  // On a failed commit the found ids join those already in `unfound`. Their folders stay in the
  // folder list, so the next pass gets the same pool ids for them.
  if (!history->commit(config).ok()) {
    for (const auto& [id, pool] : found) unfound.push_back({file.first, file.second, id});
    return 0;
  }
  return found.size();
}

}  // namespace

SpilloverRecordOutcome spillover_record_old_versions(const AppState& state) {
  const HistoryStoragePoolsConfig config = load_history_storage_pools_config(state.root);
  const std::vector<fs::path> places = places_to_look(state.root, config);
  // Grouped by file, so each document is opened and committed at most once however many of its
  // versions are wanted.
  std::map<FileRef, std::vector<std::string>> wanted;
  if (auto stored = load_state(state.root)) {
    // A stored state with nothing unfound means an earlier pass finished, so no document is
    // opened. This differs from having no state, which starts the full walk.
    if (stored->unfound.empty()) return {};
    for (auto& ref : stored->unfound) wanted[{ref.drive_id, ref.file_name}].push_back(ref.version_id);
  } else {
    each_history_document(state.root, [&](const LocalHistory& doc) {
      for (const auto& v : doc.versions)
        if (has_bare_id(v)) wanted[{doc.drive_id, doc.file_name}].push_back(v.id);
    });
  }
  SpilloverRecordOutcome outcome;
  SpilloverRecordState next;
  // With three wanted versions, two of them found and committed, `recorded` grows by 2 and
  // `next.unfound` gets the third.
  for (const auto& [file, ids] : wanted) outcome.recorded += record_file(state, config, places, file, ids, next.unfound);
  outcome.unfound = next.unfound.size();
  // Written even when nothing is left unfound, since that empty state is what stops later passes.
  // If the write fails, the next pass repeats the work from the old state, and versions already
  // recorded are skipped by has_bare_id.
  if (auto written = write_json_atomic(state.root, kSpilloverRecordedRel, next); !written.ok())
    std::cerr << "cloud spill-over record state write failed: " << written.error().message << "\n";
  return outcome;
}

}  // namespace kelvo::history
