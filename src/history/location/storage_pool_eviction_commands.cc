/*
 * Runs one eviction batch on request, holding the I/O lock from the load of the pools setting
 * through the batch to its event, so all three steps see one locked state.
 */
#include "history/location/storage_pool_eviction_commands.h"

#include <algorithm>

#include "base/io_error.h"
#include "history/location/storage_pools_config.h"

namespace kelvo::history {

Result<StoragePoolEvictionResult> run_storage_pool_eviction_batch(AppState& state, std::string target_pool_id,
                                                                  uint32_t max_versions) {
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  const uint32_t batch = std::clamp<uint32_t>(max_versions, 1, kEvictionCommandMaxVersions);
  const HistoryStoragePoolsConfig config = load_history_storage_pools_config(state.root);
  auto result = storage_pool_evict_versions(state, config, target_pool_id, batch);
  // A batch that ends in an error leaves here, before the event, so listeners hear only of batches
  // that produced a result.
  if (!result.ok()) return failure(io_error_code(result.error()));
  emit_storage_pool_eviction_finished(*state.services, "manual", *result);
  return std::move(result).value();
}

}  // namespace kelvo::history
