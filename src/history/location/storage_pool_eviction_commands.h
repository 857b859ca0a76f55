// The eviction command: one batch of old versions moved into a storage pool on
// request (storage_pool_eviction.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "core/app_state.h"
#include "history/location/storage_pool_eviction.h"

namespace kelvo::history {

// Holds the I/O lock ("io_error" when it is broken) and runs one batch into
// `target_pool_id` with `max_versions` (0 read as 1, more than 500 as 500) over the
// storage pools setting as loaded; answers the result or the batch's code, and after
// every batch that ran, one that moved nothing too, emits
// "storage-pool:eviction-finished" with trigger "manual".
Result<StoragePoolEvictionResult> run_storage_pool_eviction_batch(AppState& state, std::string target_pool_id,
                                                                  uint32_t max_versions);

}  // namespace kelvo::history
