/*
 * Records in a file's history document where a version's content now lies, and removes the local
 * files that a finished upload leaves behind. The three updates share one course: open the history
 * for writing, look the version up in the read-only document, change it through `edit()`, then
 * `commit()` with the pools configuration. The early exits come before `edit()`, so a refused or
 * unknown version is never saved. Files are deleted only after a successful commit, because until
 * then the stored document may still name them. The two pool tests at the end only read the
 * configuration.
 */
#include "webdav/delta/version_cloud_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/utf8.h"
#include "core/history_root.h"
#include "history/chunks/chunk_address.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_history.h"
#include "history/location/storage_pool_resolution.h"
#include "history/versions/version_paths.h"

namespace kelvo::webdav {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLiveGuardSlotId = "live_guard_slot";
constexpr size_t kCloudUploadErrorMaxBytes = 2048;
// Relative to the data root and without a closing slash. `remove_staged` compares lengths and
// prefixes against this exact text, so a change of form here changes what it may delete.
constexpr std::string_view kStagingRel = "Metadata/cloud_upload_staging";
constexpr std::string_view kExternalPoolPrefix = "external_apfs:";

// The id is trimmed first, so a stored " external_apfs:x" is recognised as well.
bool is_external_pool_id(std::string_view id) { return trim_unicode_whitespace(id).starts_with(kExternalPoolPrefix); }

history::LocalHistoryVersion* find_version(history::LocalHistory& doc, std::string_view id) {
  for (history::LocalHistoryVersion& v : doc.versions) {
    if (v.id == id) return &v;
  }
  return nullptr;
}

// The folder a version's stored paths lie under: the history root for no pool or
// "primary", a pool's folder otherwise; none for an "external_apfs:" id, which names a
// folder from stored data alone.
std::optional<fs::path> pool_folder(const AppState& state, const history::HistoryStoragePoolsConfig& config,
                                    const std::optional<std::string>& pool_id) {
  if (pool_id && is_external_pool_id(*pool_id)) return std::nullopt;
  return history::storage_pool_root(state.root, config, pool_id);
}

// Deletes the plain file at `abs` when its canonical path lies inside `root`; a link,
// a folder or anything outside is left alone, and failures are ignored.
void delete_checked(const fs::path& root, const fs::path& abs) {
  struct stat st {};
  // `lstat` describes the entry itself, so a link fails the regular-file test instead of passing
  // for its target.
  if (::lstat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // The test above covers only the last segment; this one catches a linked parent folder that
  // leads out of `root`.
  if (!history::check_path_inside_root(root, abs).ok()) return;
  (void)::unlink(abs.c_str());
}

// A staged copy of the version (snapshot or manifest) and, once no version of the file
// is staged there any more, the file's staging folder with its staged chunks.
void remove_staged(const AppState& state, const history::LocalHistory& doc, std::string_view staged_rel) {
  // The steps below take parents and compare prefixes on the text alone, which would mean nothing
  // with ".." segments in it. A name that merely contains two dots, such as "a..b", stops here
  // too.
  if (staged_rel.find("..") != std::string_view::npos) return;
  const fs::path staging_root = state.root / kStagingRel;
  const fs::path file = state.root / fs::path(std::string(staged_rel));
  delete_checked(staging_root, file);
  const fs::path folder = file.parent_path();
  const std::string folder_rel = fs::path(std::string(staged_rel)).parent_path().generic_string();
  // Keeps the staging root itself from being removed. For "Metadata/cloud_upload_staging/f/v" the
  // parent is longer than the root's text and the work goes on; for
  // "Metadata/cloud_upload_staging/v" the parent is the root, the lengths are equal and only the
  // single file has gone.
  if (folder_rel.size() <= kStagingRel.size()) return;
  for (const history::LocalHistoryVersion& v : doc.versions) {
    const std::string_view rel = trim_unicode_whitespace(v.snapshot_rel);
    // The character after the prefix must be a slash, so that a version staged under "f12/" does
    // not keep the folder "f1" alive. The caller passes the document as it stands after the
    // commit, where the synced version's snapshotRel is already empty and no longer counts.
    if (rel.starts_with(folder_rel) && rel.size() > folder_rel.size() && rel[folder_rel.size()] == '/') return;
  }
  struct stat st {};
  // `remove_all` deletes a whole tree, so the folder must be a real directory and, by the next
  // check, lie inside the staging root.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (!history::check_path_inside_root(staging_root, folder).ok()) return;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// Orders versions by time and then by id: of two versions at 1000 ms with the ids "a" and "b", "b"
// is the newest. The candidate may be in the list, since it beats itself in neither test.
bool is_newest(const history::LocalHistory& doc, const history::LocalHistoryVersion& candidate) {
  for (const history::LocalHistoryVersion& v : doc.versions) {
    if (v.timestamp_ms > candidate.timestamp_ms) return false;
    if (v.timestamp_ms == candidate.timestamp_ms && v.id > candidate.id) return false;
  }
  return true;
}

}  // namespace

IoStatus history_set_version_cloud_upload_state(const AppState& state, std::string_view drive_id,
                                                const history::FileKey& key, std::string_view version_id,
                                                std::string_view upload_state, std::string_view failure_reason) {
  auto file = history::FileHistory::open_for_write(state, drive_id, key);
  if (!file.ok()) return std::move(file).take_failure();
  const auto& versions = file->doc().versions;
  // Searched before `edit()`, so an unknown id returns success without a commit, and the lookup
  // below cannot come back null.
  if (std::none_of(versions.begin(), versions.end(),
                   [&](const history::LocalHistoryVersion& v) { return v.id == version_id; }))
    return {};
  history::LocalHistoryVersion* v = find_version(file->edit(), version_id);
  const std::string_view trimmed = trim_unicode_whitespace(upload_state);
  if (trimmed.empty()) {
    v->cloud_upload_state = std::nullopt;
  } else {
    v->cloud_upload_state = std::string(trimmed);
  }
  const std::string_view reason = trim_unicode_whitespace(failure_reason);
  // The comparison is exact: "Failed" is stored as a state but keeps no reason. Every other state,
  // and a failure with a blank reason, drops the reason left by an earlier attempt.
  if (trimmed == "failed" && !reason.empty()) {
    v->cloud_upload_error = truncate_utf8_to(reason, kCloudUploadErrorMaxBytes);
  } else {
    v->cloud_upload_error = std::nullopt;
  }
  auto saved = file->commit(history::load_history_storage_pools_config(state.root));
  if (!saved.ok()) return std::move(saved).take_failure();
  return {};
}

IoStatus history_mark_version_cloud_synced(const AppState& state, std::string_view drive_id,
                                           const history::FileKey& key, std::string_view version_id,
                                           std::string_view cloud_version_id) {
  const std::string_view cloud_id = trim_unicode_whitespace(cloud_version_id);
  // Tested before the history is opened, so a blank id costs neither a lock nor a read.
  if (cloud_id.empty()) return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_input"));
  auto file = history::FileHistory::open_for_write(state, drive_id, key);
  if (!file.ok()) return std::move(file).take_failure();
  const auto found = std::find_if(file->doc().versions.begin(), file->doc().versions.end(),
                                  [&](const history::LocalHistoryVersion& v) { return v.id == version_id; });
  if (found == file->doc().versions.end())
    return failure(IoError::with_message(IoErrorKind::not_found, "version_not_found"));
  // Both values are copied now because the edit below clears the path, while the clean-up after
  // the commit still needs to know where the old files were.
  const std::string old_snapshot = found->snapshot_rel;
  const std::optional<std::string> old_pool =
      found->storage_pool_id.has_value() ? std::optional<std::string>(*found->storage_pool_id) : std::nullopt;
  // Loaded once, so that the commit and the thumbnail's folder below go by the same pools.
  const history::HistoryStoragePoolsConfig config = history::load_history_storage_pools_config(state.root);

  history::LocalHistoryVersion* v = find_version(file->edit(), version_id);
  // Emptying both paths is what releases the old files: the commit deletes only what no copy of
  // the document still names.
  v->snapshot_rel.clear();
  v->thumb_rel.clear();
  v->cloud_version_id = std::string(cloud_id);
  v->cloud_upload_state = std::string("synced");
  v->cloud_upload_error = std::nullopt;
  v->source = std::string("cloud");
  v->storage = history::RecentItemStorage{"cloud", std::nullopt, std::string("hot")};
  // The save removes what no copy names any more (old snapshot or manifest, thumbnail,
  // chunks no manifest lists) through the orphan removal's checked deletes.
  auto saved = file->commit(config);
  if (!saved.ok()) return std::move(saved).take_failure();

  if (auto folder = pool_folder(state, config, old_pool)) {
    // The high-quality thumbnail's path is worked out from the drive, the file name and the
    // version id, not read from the version, so it can still be found after the edit. It is looked
    // for in the pool the version had before.
    auto hq = history::history_rel_to_abs(
        *folder, history::version_thumb_hq_rel_path(file->drive_id(), file->file_name(), version_id));
    if (hq.ok()) delete_checked(*folder, *hq);
  }
  const std::string_view staged = trim_unicode_whitespace(old_snapshot);
  // A staged path is relative to the data root whatever the version's pool, hence the separate
  // removal.
  if (staged.starts_with(kStagingRel)) remove_staged(state, file->doc(), staged);
  return {};
}

std::optional<history::LocalHistoryVersion> local_history_rewrite_locked(
    const AppState& state, std::string_view drive_id, const history::FileKey& key, std::string_view version_id,
    std::string_view target_pool_id, const history::HistoryStoragePoolsConfig& config) {
  auto file = history::FileHistory::open_located_for_write(state, drive_id, key, version_id);
  if (!file.ok()) return std::nullopt;
  const auto& versions = file->doc().versions;
  const auto found = std::find_if(versions.begin(), versions.end(),
                                  [&](const history::LocalHistoryVersion& v) { return v.id == version_id; });
  if (found == versions.end()) return std::nullopt;
  const history::LocalHistoryVersion& v = *found;
  if (v.id == kLiveGuardSlotId || v.pinned) return std::nullopt;
  // No pool, a blank one and "primary" all mean the history root, and only from there may a
  // version move.
  if (v.storage_pool_id.has_value()) {
    const std::string_view pool = trim_unicode_whitespace(*v.storage_pool_id);
    if (!pool.empty() && pool != "primary") return std::nullopt;
  }
  // A version without a snapshotRel has no local content to move, and the newest one stays in the
  // primary history.
  if (trim_unicode_whitespace(v.snapshot_rel).empty() || is_newest(file->doc(), v)) return std::nullopt;
  history::LocalHistoryVersion* edited = find_version(file->edit(), version_id);
  // Only the pool id changes; snapshotRel stays and is then read relative to the new pool's
  // folder. The target id is stored as given, so the caller must have chosen a valid one.
  edited->storage_pool_id = std::string(target_pool_id);
  // Copied before the commit but handed out only once it has succeeded, so a caller never acts on
  // a move that was not recorded.
  history::LocalHistoryVersion copy = *edited;
  if (!file->commit(config).ok()) return std::nullopt;
  return copy;
}

bool storage_pool_known_id(const history::HistoryStoragePoolsConfig& config, std::string_view pool_id) {
  const std::string_view id = trim_unicode_whitespace(pool_id);
  // These ids are refused before the search, so even a configured entry that bears one of them
  // does not count as known.
  if (id.empty() || id == "primary" || id.starts_with(kExternalPoolPrefix)) return false;
  for (const history::SecondaryHistoryPool& p : config.secondary_pools) {
    if (trim_unicode_whitespace(p.pool_id) == id) return true;
  }
  return false;
}

bool storage_pool_has_path(const history::HistoryStoragePoolsConfig& config, std::string_view pool_id) {
  const std::string_view id = trim_unicode_whitespace(pool_id);
  for (const history::SecondaryHistoryPool& p : config.secondary_pools) {
    // An entry with the right id but a blank path does not end the search; a later entry with the
    // same id can still answer true. Unlike `storage_pool_known_id`, no id is ruled out
    // beforehand.
    if (trim_unicode_whitespace(p.pool_id) == id && !trim_unicode_whitespace(p.path).empty()) return true;
  }
  return false;
}

}  // namespace kelvo::webdav
