// The storage pools setting (Metadata/history_storage_pools.json): the secondary
// folders that may hold version content besides the history root, their order, and
// when new versions spill over into them.
//
// The file lies directly under the data root (never under a relocated history root),
// is replaced whole and atomically by the save (under the application's I/O lock,
// which the command holds), and is read by the loader without a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.h"
#include "base/record_kit/fields.h"

namespace kelvo::history {

inline constexpr std::string_view kHistoryStoragePoolsRel = "Metadata/history_storage_pools.json";
inline constexpr uint64_t kHistoryStoragePoolsMaxBytes = 524288;
inline constexpr size_t kMaxStoragePools = 64;
inline constexpr size_t kMaxPoolIdBytes = 8192;
inline constexpr size_t kMaxPoolPathBytes = 262144;
inline constexpr size_t kMaxPoolBookmarkBytes = 4194304;

struct SecondaryHistoryPool {
  std::string pool_id;
  std::string path;
  std::optional<std::string> bookmark;  // opaque; stored and handed back
  int32_t priority = 0;                 // smaller first
};

struct HistoryStoragePoolsConfig {
  uint32_t schema = 1;
  bool spillover_enabled = false;
  uint8_t spillover_usage_threshold_percent = 90;
  std::vector<SecondaryHistoryPool> secondary_pools;
};

// Indexes of `pools` by priority ascending, equal priorities in list order.
std::vector<size_t> pools_in_priority_order(const std::vector<SecondaryHistoryPool>& pools);

// How a candidate pool folder lies to the history root: the same folder, inside it,
// or elsewhere (a parent of the root is Distinct). Canonical paths where the folders
// exist, else the texts, compared by whole components.
enum class PoolPathRelation { same, nested, distinct };
PoolPathRelation storage_pool_path_relation(const std::filesystem::path& history_root,
                                            const std::filesystem::path& candidate);

// The key two pool folders are the same folder by: the canonical path when the folder
// exists, else the path as given.
std::filesystem::path pool_root_key(const std::filesystem::path& folder);

// While one lives on a thread, the canonical path of a folder (pool_root_key,
// storage_pool_path_relation) is resolved once on that thread and the answer shared by
// every later ask of the same path: one capture's commit asks for the history root's
// key several times, each a walk of every folder on its way (a folder that cannot be
// resolved is asked again, since it may be made meanwhile). Made around one piece of
// work (a capture) whose roots do not move while it runs; a scope made while another
// lives shares the outer one's answers. Not to be moved to another thread.
class SharedCanonicalFolders {
 public:
  SharedCanonicalFolders();
  ~SharedCanonicalFolders();
  SharedCanonicalFolders(const SharedCanonicalFolders&) = delete;
  SharedCanonicalFolders& operator=(const SharedCanonicalFolders&) = delete;

  struct Answer {
    std::filesystem::path folder;
    std::filesystem::path canonical;
  };

 private:
  std::vector<Answer> answers_;
  bool outermost_ = false;
};

// The setting, normalised; never fails. A missing or invalid file gives the defaults
// (schema 1, spill-over off, threshold 90, no pools) and stays as it is; a file over
// 512 KiB is moved aside (one line on standard error) and gives the defaults. Loading
// clamps schema 0 to 1 and the threshold into 1..100, keeps the first 64 pools, drops
// pools with an over-long, blank or "primary" id or an over-long path, trims ids,
// paths and bookmarks (a blank or over-long bookmark becomes absent), drops all but
// the first pool in priority order of each folder, and turns spill-over off when no
// pool has a folder outside the history root.
HistoryStoragePoolsConfig load_history_storage_pools_config(const std::filesystem::path& data_root);

// Validates, trims and writes the setting atomically; the first failed check ends it
// with its code and leaves the file as it was: "invalid_input" (over 64 pools, an
// over-long id, path or bookmark), "storage_pool_invalid_schema",
// "storage_pool_invalid_spillover_threshold", "storage_pool_invalid_pool_id",
// "storage_pool_duplicate_pool_id", "storage_pool_same_as_primary",
// "storage_pool_nested_in_primary", "storage_pool_duplicate_secondary_root",
// "storage_pool_spillover_no_resolvable_secondary", and "storage_pools_config_too_large"
// when the file would exceed what the loader reads; else the writer's error.
IoStatus save_history_storage_pools_config(const std::filesystem::path& data_root, HistoryStoragePoolsConfig config);

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::SecondaryHistoryPool> {
  using R = history::SecondaryHistoryPool;
  static constexpr std::string_view name = "SecondaryHistoryPool";
  static constexpr auto fields = std::tuple{
      field("poolId", &R::pool_id).required(),
      field("path", &R::path),
      field("bookmark", &R::bookmark),
      field("priority", &R::priority),
  };
};

template <>
struct RecordSpec<history::HistoryStoragePoolsConfig> {
  using R = history::HistoryStoragePoolsConfig;
  static constexpr std::string_view name = "HistoryStoragePoolsConfig";
  static constexpr auto fields = std::tuple{
      field("schema", &R::schema),
      field("spilloverEnabled", &R::spillover_enabled),
      field("spilloverUsageThresholdPercent", &R::spillover_usage_threshold_percent),
      field("secondaryPools", &R::secondary_pools),
  };
};

}  // namespace kelvo::kit
