// Finding a version's stored files in the storage pools when its document does not
// say where they are.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/location/storage_pools_config.h"
#include "history/versions/version_paths.h"

namespace kelvo::history {

// The stored file references of one version, as its document holds them.
struct VersionSnapshotRef {
  std::string snapshot_rel;  // full snapshot or delta manifest; empty when the content lies elsewhere
  std::string thumb_rel;
  std::optional<std::string> cloud_version_id;  // absent when not stored or blank
  std::optional<std::string> storage_pool_id;   // as stored
  std::optional<std::string> content_hash;      // the version's contentHash as stored; checked on reading

  bool operator==(const VersionSnapshotRef&) const = default;
};

// True when the trimmed, non-blank `stored_rel` names an existing regular file (a
// final link does not count) under storage_pool_root of `pool_id`; a path
// history_rel_to_abs refuses is never looked at.
bool pool_file_exists(const std::filesystem::path& data_root, const HistoryStoragePoolsConfig& config,
                      const std::optional<std::string>& pool_id, std::string_view stored_rel);

// Where a version's files are looked for: the history root (none) first, then every
// configured pool with a non-blank id (trimmed), by priority ascending and, for equal
// priorities, by the ids' bytes ascending (so the order does not depend on the order
// the pools were listed in).
std::vector<std::optional<std::string>> pool_lookup_order(const HistoryStoragePoolsConfig& config);

// A version's stored file found in a pool: its History-relative path and the pool
// (absent for the history root).
struct PoolFileFound {
  std::string rel;
  std::optional<std::string> pool_id;

  bool operator==(const PoolFileFound&) const = default;
};

// The first pool in pool_lookup_order that holds the version's high-quality thumbnail or else (in the same pool) its
// ordinary one; none when no pool does. Never fails.
std::optional<PoolFileFound> locate_version_thumb_pool(const std::filesystem::path& data_root,
                                                       const HistoryStoragePoolsConfig& config,
                                                       std::string_view drive_id, std::string_view file_name,
                                                       std::string_view version_id);

// The same for the version's content: its full snapshot (".bin") or else (in the same
// pool) its delta manifest (".manifest.json"). Never fails.
std::optional<PoolFileFound> locate_version_blob_pool(const std::filesystem::path& data_root,
                                                      const HistoryStoragePoolsConfig& config,
                                                      std::string_view drive_id, std::string_view file_name,
                                                      std::string_view version_id);

// `refs` completed from the pools, looked in the history root first, then each
// configured pool in priority order: a blank snapshot path of a version without a
// non-blank cloud version id becomes the first of its full snapshot or (in the same
// pool) its delta manifest found; a blank thumbnail path the first of its
// high-quality or normal thumbnail found. A blank pool id is returned as absent, and
// an absent one becomes the pool where something was found (it stays absent for the
// history root). References already set are neither tested nor changed. Never fails.
VersionSnapshotRef locate_version_content_pool(const std::filesystem::path& data_root,
                                               const HistoryStoragePoolsConfig& config,
                                               std::string_view drive_id, std::string_view file_name,
                                               std::string_view version_id, VersionSnapshotRef refs);

// Whether a stored file lies in a pool (pool_file_exists's question, asked another way).
using PoolFileProbe = std::function<bool(const std::optional<std::string>& pool_id, std::string_view rel)>;

// locate_version_content_pool with `order` (pool_lookup_order of the setting), the
// version's four file paths (VersionFileRelPathMaker) and the files' existence asked of
// `exists`: the same answer for a probe that answers as pool_file_exists does.
VersionSnapshotRef locate_version_content_pool(const std::vector<std::optional<std::string>>& order,
                                               const PoolFileProbe& exists, const VersionFileRelPaths& paths,
                                               VersionSnapshotRef refs);

}  // namespace kelvo::history
