// Eviction: old versions moved off the history root's volume into a secondary
// storage pool, each only once its copy there holds the same bytes.
//
// A batch takes the oldest movable versions of every history document in the history
// root (never the Live Guard slot, a pinned version, one already in another pool, one
// without content, or a file's newest version), copies each version's files into the
// target pool (copy_file_verified: a file already there counts only with the source's
// SHA-256; a delta's manifest is verified and each of its chunks checked before it is
// copied), records the pool in the version under the file's stripe (one load, change
// and save through the file-history handle, the version tested again there), and only
// then removes the history root's files through the checked delete
// (stored_file_delete.h) and collects the file's chunks there. A version that fails
// its copy or its record is left as it was and its new copies are removed again.
//
// Locks: the eviction lock (".locks/storage_pool_eviction.lock" with its mutex) is held
// for a whole batch, manual or automatic, so no two batches move the same version at
// once. It comes after the I/O lock and the history index lock and before a file's
// stripe; the batch takes one stripe at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/record_kit/fields.h"
#include "core/app_state.h"
#include "history/location/storage_pools_config.h"

namespace kelvo::history {

// The most versions one command batch moves.
inline constexpr uint32_t kEvictionCommandMaxVersions = 500;
// The most versions one automatic eviction moves, and how often one starts at most.
inline constexpr uint32_t kAutoEvictionMaxVersions = 3;
inline constexpr std::chrono::seconds kAutoEvictionInterval{45};
inline constexpr std::string_view kEvictionFinishedEvent = "storage-pool:eviction-finished";

struct StoragePoolEvictionResult {
  std::string target_pool_id;
  uint32_t max_versions_requested = 0;
  uint32_t versions_moved = 0;  // saturating
  uint64_t bytes_moved = 0;     // saturating
  uint32_t skipped = 0;         // candidates taken that were not moved; saturating

  bool operator==(const StoragePoolEvictionResult&) const = default;
};

// A seam for tests, installed with services.provide<StoragePoolEvictionProbe>():
// `before_record` runs for each version after its copies are made and before its
// record step takes the file's stripe.
struct StoragePoolEvictionProbe {
  std::function<void(const std::string& version_id)> before_record;
};

// One batch into the pool `target_pool_id` (trimmed), at most `batch_size` versions
// (0 counts as 1), holding the eviction lock. Refusals, before anything changes:
// "storage_pool_eviction_invalid_target" (blank or "primary"),
// "storage_pool_eviction_unknown_pool_id" (no configured pool has the id),
// "storage_pool_eviction_target_unresolved" (the pool has no path),
// "storage_pool_eviction_target_resolves_primary" (its folder is the history root),
// "storage_pool_eviction_target_missing" (its folder is not an existing folder). A
// folder of the history root that cannot be listed ends the batch with its I/O error
// before anything is moved; a version that fails counts in `skipped` and the batch
// goes on.
IoResult<StoragePoolEvictionResult> storage_pool_evict_versions(const AppState& state,
                                                                const HistoryStoragePoolsConfig& config,
                                                                std::string_view target_pool_id, uint32_t batch_size);

// The pool an automatic eviction moves into: the first configured pool in priority
// order (equal priorities in list order) with a non-blank id other than "primary" and
// a non-blank path; none when there is none.
std::optional<std::string> auto_eviction_target_pool(const HistoryStoragePoolsConfig& config);

// After a checkpoint: when spill-over is on, a pool is configured and the history
// root's volume is used to the spill-over threshold or more, one batch of at most 3
// versions into auto_eviction_target_pool, at most once every 45 s on the services'
// steady clock (the stamp is kept under the eviction lock, so an automatic eviction
// never overlaps a manual one either). Emits kEvictionFinishedEvent with trigger
// "auto" when something moved. Failures are dropped. The caller holds no stripe.
void storage_pool_auto_evict_after_checkpoint(const AppState& state, const HistoryStoragePoolsConfig& config);

// The event's payload: {"trigger", then the result's five keys}.
void emit_storage_pool_eviction_finished(const Services& services, std::string_view trigger,
                                         const StoragePoolEvictionResult& result);

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::StoragePoolEvictionResult> {
  using R = history::StoragePoolEvictionResult;
  static constexpr std::string_view name = "StoragePoolEvictionResult";
  static constexpr auto fields = std::tuple{
      field("targetPoolId", &R::target_pool_id),
      field("maxVersionsRequested", &R::max_versions_requested),
      field("versionsMoved", &R::versions_moved),
      field("bytesMoved", &R::bytes_moved),
      field("skipped", &R::skipped),
  };
};

}  // namespace kelvo::kit
