// A storage pools setting with one secondary pool, for tests of what lies in pools.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "history/location/storage_pools_config.h"

namespace kelvo::testing {

// Saves, under `data_root`, the setting of one secondary pool `pool_id` at `pool_root`
// and returns the setting as its loader reads it back.
inline history::HistoryStoragePoolsConfig save_one_secondary_pool(const std::filesystem::path& data_root,
                                                                  const std::filesystem::path& pool_root,
                                                                  const std::string& pool_id = "pool_b",
                                                                  int32_t priority = 1) {
  history::HistoryStoragePoolsConfig config;
  config.secondary_pools.push_back({pool_id, pool_root.string(), std::nullopt, priority});
  auto saved = history::save_history_storage_pools_config(data_root, config);
  EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error().message);
  return history::load_history_storage_pools_config(data_root);
}

}  // namespace kelvo::testing
