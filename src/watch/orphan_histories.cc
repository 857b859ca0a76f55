#include "watch/orphan_histories.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "core/data_paths.h"
#include "history/documents/document_file_name_peek.h"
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

// The key whose history gets the folder segment `segment` in its readable form ("__" read
// as "/"); none for a segment that is not one (suffixed, cut, a legacy or an older form),
// whose key only its document tells.
std::optional<std::string> key_named_by_segment(std::string_view segment) {
  std::string key;
  key.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '_' && i + 1 < segment.size() && segment[i + 1] == '_') {
      key.push_back('/');
      ++i;
    } else {
      key.push_back(segment[i]);
    }
  }
  if (key.empty() || key_of(key) != key || history::sanitize_file_path_segment(key) != segment) return std::nullopt;
  return key;
}

// Whether the history folder `folder` (an entry of the drive's folder) is told apart
// without loading its document: it names the key its segment spells and that file is
// there (so it is no orphan), or the key is the one excluded.
bool known_not_orphan(const fs::path& folder, const DriveFilePresence& presence, std::string_view excluded) {
  const auto key = key_named_by_segment(folder.filename().string());
  if (!key) return false;
  if (*key != excluded && !presence.exists(*key)) return false;
  const UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!folder_fd.valid()) return false;
  return history::history_document_names_key(folder_fd.get(), *key) == std::optional<bool>(true);
}

uint64_t latest_timestamp(const history::LocalHistory& doc) {
  uint64_t latest = 0;
  for (const auto& v : doc.versions) latest = std::max(latest, v.timestamp_ms);
  return latest;
}

// The drive's orphans in the order of its folder's listing, the look stopped once
// `stop_at` are found.
IoResult<std::vector<OrphanFileHistory>> orphans_listed(const AppState& state, const DriveId& drive_id,
                                                        std::optional<std::string_view> excluded_name,
                                                        size_t stop_at) {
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

  const DriveFilePresence presence(state, drive_id.str());
  fs::directory_iterator it(*drive_folder, ec);
  if (ec) return failure(listing_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return failure(listing_error(ec));
    std::error_code entry_ec;
    if (!fs::is_regular_file(fs::symlink_status(it->path() / "history.json", entry_ec))) continue;
    // Most folders are the histories of files still there: their documents, long ones
    // among them, are not parsed to learn that.
    if (known_not_orphan(it->path(), presence, excluded)) continue;
    const std::string rel = drive_rel + "/" + it->path().filename().string() + "/history.json";
    auto doc = history::local_history_load_rel(state.root, rel);
    if (!doc.ok()) continue;
    if (history::normalize_file_key(doc->drive_id) != drive_key) continue;
    const std::string key = key_of(doc->file_name);
    if (key.empty() || doc->versions.empty() || key == excluded) continue;
    if (presence.exists(key)) continue;
    found.push_back(OrphanFileHistory{key, static_cast<uint32_t>(std::min<size_t>(doc->versions.size(), UINT32_MAX)),
                                      latest_timestamp(*doc),
                                      history::stable_file_id_get(state.root, drive_id.str(), key)});
    if (found.size() >= stop_at) return found;
  }
  if (ec) return failure(listing_error(ec));
  return found;
}

}  // namespace

IoResult<std::vector<OrphanFileHistory>> file_identity_orphan_candidates(const AppState& state,
                                                                         const DriveId& drive_id, uint32_t limit,
                                                                         std::optional<std::string_view> excluded_name) {
  auto listed = orphans_listed(state, drive_id, excluded_name, SIZE_MAX);
  if (!listed.ok()) return listed;
  std::vector<OrphanFileHistory> found = std::move(listed).value();
  std::stable_sort(found.begin(), found.end(), [](const OrphanFileHistory& a, const OrphanFileHistory& b) {
    return a.latest_timestamp_ms > b.latest_timestamp_ms;
  });
  const size_t cut = std::clamp<uint32_t>(limit, 1, kOrphanListingMax);
  if (found.size() > cut) found.resize(cut);
  return found;
}

IoResult<std::optional<OrphanFileHistory>> file_identity_sole_orphan(const AppState& state, const DriveId& drive_id,
                                                                     std::optional<std::string_view> excluded_name) {
  auto listed = orphans_listed(state, drive_id, excluded_name, 2);
  if (!listed.ok()) return std::move(listed).take_failure();
  if (listed->size() != 1) return std::optional<OrphanFileHistory>();
  return std::optional<OrphanFileHistory>(std::move(listed->front()));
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
