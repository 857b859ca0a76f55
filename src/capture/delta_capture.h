// Delta capture: the small rules every new version is stored by (the drive's delta
// policy, the storage pool and the storagePoolId it records, the delta chain, the
// manifest paths, the content hash), and the delta write of one new version over
// the chunk store (history/chunks/delta_writer.h).
//
// The caller (the content store) holds the file's lock stripe for the whole write;
// nothing here takes a lock.
#pragma once

#include <span>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/chunks/content_source.h"
#include "history/chunks/held_bytes_digest.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_version.h"
#include "settings/sections/delta_store.h"
#include "history/versions/version_lookups.h"

namespace kelvo::capture {

// The pool id of versions staged for cloud-primary storage (rooted in the data root).
inline constexpr std::string_view kCloudStagingPoolId = "cloud_staging";

// The delta policy of one drive: the preferences' delta section merged with the
// deltaOverride of the registry's drive whose id equals `drive_id`
// (effective_delta_policy). No drive, no override, or a registry that cannot be
// loaded: the preferences alone. Never fails.
DeltaPreferences effective_delta_policy_for_drive(const AppState& state, std::string_view drive_id);

// True when a new version may be tried as a delta: `every_n` is 0 (no periodic full
// snapshot) or fewer than every_n - 1 deltas lead the list. With every_n 3 a file
// without versions gets delta, delta, full, delta, delta, full...
bool delta_attempt_allowed(uint32_t every_n, uint32_t chain_length);

struct VersionPoolChoice {
  std::string pool_id;               // "cloud_staging", "primary" or a secondary pool's id
  std::filesystem::path pool_root;   // the folder the version's relative paths are joined to
  bool staged = false;               // true exactly for "cloud_staging" (root: the data root)
};

// The pool of a new version: "cloud_staging" when cloud-primary storage is on
// (cloud_primary_storage_enabled), else select_storage_pool_for_write's pool.
VersionPoolChoice select_version_storage_pool(const AppState& state, const history::HistoryStoragePoolsConfig& pools);

// The storagePoolId a new version records: none for "primary" and "cloud_staging"
// (exact case), else the id.
std::optional<std::string> version_storage_pool_id(std::string_view pool_id);

// history::delta_chain_length (version_lookups.h).
using history::delta_chain_length;

// The staged pool's manifest path of a new version:
// "Metadata/cloud_upload_staging/<drive>/<file>/<version>.manifest.json". The local
// pool's is history::version_manifest_rel_path.
std::string delta_manifest_rel_for_new_version(std::string_view drive_id, std::string_view file_name,
                                               std::string_view version_id);

// Resolves the data-relative path `rel` (resolve_data_path) and creates its parent
// folder with all missing ancestors; nothing for a path without a parent. Errors:
// the resolution's ("invalid_path") and the folder creation's.
IoStatus create_data_path_parent(const std::filesystem::path& data_root, std::string_view rel);

// SHA-256 of the content as 64 lower-case hex digits: a new version's contentHash.
std::string content_hash_hex(std::string_view bytes);

// The same for content read through `source` from its start to its end, streamed in
// bounded pieces (a file is never held whole in memory). Read errors are returned.
IoResult<std::string> content_hash_hex(history::ContentSource& source);

struct DeltaVersionInput {
  std::string drive_id;
  std::string file_name;
  std::string version_id;
  uint64_t now_ms = 0;       // the version's time
  std::string reason;        // the final save reason
  std::string risk_detail;
  history::HistoryStoragePoolsConfig pools;
  std::string content_hash;  // of the content, computed once for the capture
};

// A version recorded on this machine, before its branch, parents, thumbnail and what
// the analysis adds: id, time, reason with its trimmed label, risk detail, size, the
// stored path (`stored_rel`: a snapshot or a manifest), source and storage "local",
// branch "main", `commit_kind`, semantic mode "none", the pool's storagePoolId, the
// content hash, and cloudUploadState "pending" when the pool is the staged one.
history::LocalHistoryVersion new_local_version(std::string_view version_id, uint64_t now_ms,
                                               std::string_view reason, std::string_view risk_detail,
                                               uint64_t size, std::string stored_rel, std::string_view commit_kind,
                                               const VersionPoolChoice& pool, std::string content_hash);

// Writes the content as a delta version into the chosen pool and returns the new
// version (commitKind "delta", snapshotRel the manifest path, sizeBytes
// `content_bytes`, contentHash the given hash, storagePoolId, cloudUploadState
// "pending" when staged, branch "main", semanticMode "none"; no parents, thumbnail,
// fonts or semantic operations: the store adds those as for any version). None when
// the policy refuses (localHistoryEnabled off, shorter than minFileBytes, extension
// not allowed) or the write fails; a failed write appends "delta.local.write_failed"
// (driveId, fileName, versionId, errorCode) to the activity log; an automatic
// chunking choice appends "delta.chunking_mode.auto_selected" (chosen, fixedNewBytes,
// fixedStopped, cdcNewBytes and cdcStopped of the first FastCDC generation,
// cdcV2NewBytes, cdcV2Stopped, fileSize, evalMs, cdcEvalSkipped: the choice's fields,
// history/chunks/chunking_choice.h, null for a pass that did not run). Never an error.
// `content` is read from its start; it is streamed, never copied whole, and read once
// where it can be: each piece is checked against its stored chunk, and in a file's first
// version written out, while the pass that cuts it holds its bytes. `digest`, when
// given, is handed each piece cut, in order (the content's hash without a read of its own).
std::optional<history::LocalHistoryVersion> write_delta_version_entry(const AppState& state,
                                                                      const DeltaVersionInput& input,
                                                                      history::ContentSource& content,
                                                                      uint64_t content_bytes,
                                                                      history::HeldBytesDigest* digest = nullptr);

}  // namespace kelvo::capture
