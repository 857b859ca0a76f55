#include "watch/orphan_histories.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "base/utf8.h"
#include "core/data_paths.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_key.h"
#include "history/location/stable_file_ids.h"
#include "watch/file_location.h"

namespace kelvo::watch {
namespace fs = std::filesystem;

namespace {

IoError listing_error(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

// A name given to the relink is a key as the program lists it (FileKey::from_arg's
// rule, never trimmed: "a " and "a" are two files).
std::string key_of(std::string_view name) { return history::normalize_file_key(name); }

uint64_t latest_timestamp(const history::LocalHistory& doc) {
  uint64_t latest = 0;
  for (const auto& v : doc.versions) latest = std::max(latest, v.timestamp_ms);
  return latest;
}

}  // namespace

IoResult<std::vector<OrphanFileHistory>> file_identity_orphan_candidates(const AppState& state,
                                                                         const DriveId& drive_id, uint32_t limit,
                                                                         std::optional<std::string_view> excluded_name) {
  std::vector<OrphanFileHistory> found;
  const std::string drive_key = key_of(drive_id.str());
  if (drive_key.empty()) return found;
  const std::string excluded = excluded_name ? key_of(*excluded_name) : std::string();

  // Documents are addressed as "History/..." data paths, which resolve under the
  // history root wherever it lies (also outside the data root).
  const std::string drive_rel = "History/local/" + history::drive_path_segment(drive_key);
  auto drive_folder = resolve_data_path(state.root, drive_rel);
  if (!drive_folder.ok()) return found;
  std::error_code ec;
  if (!fs::is_directory(*drive_folder, ec)) return found;

  fs::directory_iterator it(*drive_folder, ec);
  if (ec) return failure(listing_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return failure(listing_error(ec));
    std::error_code entry_ec;
    if (!fs::is_regular_file(fs::symlink_status(it->path() / "history.json", entry_ec))) continue;
    const std::string rel = drive_rel + "/" + it->path().filename().string() + "/history.json";
    auto doc = history::local_history_load_rel(state.root, rel);
    if (!doc.ok()) continue;
    if (history::normalize_file_key(doc->drive_id) != drive_key) continue;
    const std::string key = key_of(doc->file_name);
    if (key.empty() || doc->versions.empty() || key == excluded) continue;
    if (orphan_file_exists(state, drive_id.str(), key)) continue;
    found.push_back(OrphanFileHistory{key, static_cast<uint32_t>(std::min<size_t>(doc->versions.size(), UINT32_MAX)),
                                      latest_timestamp(*doc),
                                      history::stable_file_id_get(state.root, drive_id.str(), key)});
  }
  if (ec) return failure(listing_error(ec));

  std::stable_sort(found.begin(), found.end(), [](const OrphanFileHistory& a, const OrphanFileHistory& b) {
    return a.latest_timestamp_ms > b.latest_timestamp_ms;
  });
  const size_t cut = std::clamp<uint32_t>(limit, 1, kOrphanListingMax);
  if (found.size() > cut) found.resize(cut);
  return found;
}

IoResult<std::vector<OrphanFileHistory>> file_identity_orphans_among(const AppState& state, const DriveId& drive_id,
                                                                     const std::vector<std::string>& keys,
                                                                     uint32_t limit,
                                                                     std::optional<std::string_view> excluded_name) {
  std::vector<OrphanFileHistory> found;
  const std::string drive_key = key_of(drive_id.str());
  if (drive_key.empty()) return found;
  const std::string excluded = excluded_name ? key_of(*excluded_name) : std::string();
  const size_t cut = std::clamp<uint32_t>(limit, 1, kOrphanListingMax);
  std::set<std::string> looked_at;
  for (const std::string& name : keys) {
    const std::string key = key_of(name);
    if (key.empty() || key == excluded || !looked_at.insert(key).second) continue;
    auto doc = history::local_history_load(state.root, drive_id.str(), key);
    if (!doc.ok() || doc->versions.empty()) continue;
    if (history::normalize_file_key(doc->drive_id) != drive_key || key_of(doc->file_name) != key) continue;
    if (orphan_file_exists(state, drive_id.str(), key)) continue;
    found.push_back(OrphanFileHistory{key, static_cast<uint32_t>(std::min<size_t>(doc->versions.size(), UINT32_MAX)),
                                      latest_timestamp(*doc), history::stable_file_id_get(state.root, drive_id.str(), key)});
    if (found.size() >= cut) break;
  }
  std::stable_sort(found.begin(), found.end(), [](const OrphanFileHistory& a, const OrphanFileHistory& b) {
    return a.latest_timestamp_ms > b.latest_timestamp_ms;
  });
  return found;
}

}  // namespace kelvo::watch
