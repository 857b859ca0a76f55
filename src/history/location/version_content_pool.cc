/*
 * Looks for a version's content and thumbnail across the history root and the configured pools.
 * The setting is first turned into a search order, then a shared search asks a probe about two
 * candidate paths in each place and stops at the first hit. The probe is either the direct file
 * test here or one the caller supplies, and a caller with many versions can build the order once
 * and reuse it. Nothing is written, and a file that cannot be examined simply counts as not found.
 */
#include "history/location/version_content_pool.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "history/documents/document_paths.h"
#include "history/location/storage_pool_resolution.h"
#include "history/versions/version_paths.h"

namespace kelvo::history {

// The history root stands first whatever the priorities are, even negative ones. Pools (5, "b"),
// (5, "a") and (1, "z") give: none, "z", "a", "b".
std::vector<std::optional<std::string>> pool_lookup_order(const HistoryStoragePoolsConfig& config) {
  std::vector<std::pair<int32_t, std::string>> pools;
  for (const auto& pool : config.secondary_pools) {
    std::string id(trim_unicode_whitespace(pool.pool_id));
    if (!id.empty()) pools.emplace_back(pool.priority, std::move(id));
  }
  // Priority ascending; equal priorities by the ids' bytes.
  std::stable_sort(pools.begin(), pools.end());
  std::vector<std::optional<std::string>> order{std::nullopt};
  for (auto& [priority, id] : pools) order.emplace_back(std::move(id));
  return order;
}

namespace {

// The pool is the outer loop, so place outranks kind: with the ordinary thumbnail in the history
// root and the high-quality one in a pool, the ordinary one is returned. Swapping the loops would
// change which file wins.
std::optional<PoolFileFound> first_in_pools(const std::vector<std::optional<std::string>>& order,
                                            const PoolFileProbe& exists, const std::string& first,
                                            const std::string& second) {
  for (const auto& pool : order) {
    for (const std::string* rel : {&first, &second}) {
      if (exists(pool, *rel)) return PoolFileFound{*rel, pool};
    }
  }
  return std::nullopt;
}

// The returned probe holds references to both arguments, so it must not outlive them; the callers
// here use it within a single expression.
PoolFileProbe direct_probe(const std::filesystem::path& data_root, const HistoryStoragePoolsConfig& config) {
  return [&](const std::optional<std::string>& pool, std::string_view rel) {
    return pool_file_exists(data_root, config, pool, rel);
  };
}

std::optional<PoolFileFound> first_in_pools(const std::filesystem::path& data_root,
                                            const HistoryStoragePoolsConfig& config, const std::string& first,
                                            const std::string& second) {
  return first_in_pools(pool_lookup_order(config), direct_probe(data_root, config), first, second);
}

}  // namespace

std::optional<PoolFileFound> locate_version_thumb_pool(const std::filesystem::path& data_root,
                                                       const HistoryStoragePoolsConfig& config,
                                                       std::string_view drive_id, std::string_view file_name,
                                                       std::string_view version_id) {
  return first_in_pools(data_root, config, version_thumb_hq_rel_path(drive_id, file_name, version_id),
                        version_thumb_rel_path(drive_id, file_name, version_id));
}

std::optional<PoolFileFound> locate_version_blob_pool(const std::filesystem::path& data_root,
                                                      const HistoryStoragePoolsConfig& config,
                                                      std::string_view drive_id, std::string_view file_name,
                                                      std::string_view version_id) {
  return first_in_pools(data_root, config, version_snapshot_rel_path(drive_id, file_name, version_id),
                        version_manifest_rel_path(drive_id, file_name, version_id));
}

// Absence, a refused path and a failed lstat all give false, so a caller cannot tell an
// unreachable pool from one without the file. Using lstat instead of stat is what keeps a final
// link from counting.
bool pool_file_exists(const std::filesystem::path& data_root, const HistoryStoragePoolsConfig& config,
                      const std::optional<std::string>& pool_id, std::string_view stored_rel) {
  const std::string_view rel = trim_unicode_whitespace(stored_rel);
  if (rel.empty()) return false;
  auto path = history_rel_to_abs(storage_pool_root(data_root, config, pool_id), rel);
  if (!path.ok()) return false;
  struct stat st {};
  return ::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

VersionSnapshotRef locate_version_content_pool(const std::vector<std::optional<std::string>>& order,
                                               const PoolFileProbe& exists, const VersionFileRelPaths& paths,
                                               VersionSnapshotRef refs) {
  // Done first, because the steps below fill in the pool id only when it is absent, and a blank
  // one would otherwise block them.
  if (refs.storage_pool_id && is_blank(*refs.storage_pool_id)) refs.storage_pool_id.reset();
  // Content held in the cloud is not searched for locally, and its blank snapshot path is returned
  // unchanged. The thumbnail search below does not depend on this.
  const bool has_cloud = refs.cloud_version_id && !is_blank(*refs.cloud_version_id);
  if (!has_cloud && is_blank(refs.snapshot_rel)) {
    if (auto found = first_in_pools(order, exists, paths.snapshot, paths.manifest)) {
      refs.snapshot_rel = found->rel;
      if (!refs.storage_pool_id) refs.storage_pool_id = found->pool_id;
    }
  }
  if (is_blank(refs.thumb_rel)) {
    if (auto found = first_in_pools(order, exists, paths.thumb_hq, paths.thumb)) {
      // Assigned only on a hit; when nothing is found the reference keeps its blank text as it
      // came.
      refs.thumb_rel = found->rel;
      if (!refs.storage_pool_id) refs.storage_pool_id = found->pool_id;
    }
  }
  return refs;
}

VersionSnapshotRef locate_version_content_pool(const std::filesystem::path& data_root,
                                               const HistoryStoragePoolsConfig& config,
                                               std::string_view drive_id, std::string_view file_name,
                                               std::string_view version_id, VersionSnapshotRef refs) {
  // The temporary probe and order live until the call returns, which is as long as the search
  // needs them.
  return locate_version_content_pool(pool_lookup_order(config), direct_probe(data_root, config),
                                     VersionFileRelPathMaker(drive_id, file_name).of(version_id), std::move(refs));
}

}  // namespace kelvo::history
