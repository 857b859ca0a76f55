// Storage pools as folders: a pool id's folder, every folder that may hold history
// documents, the space of their volumes, and the pool a new version is written to
// when the history root's volume fills up. Nothing here fails: what cannot be found
// is skipped and a volume that cannot be measured is reported as unmeasured.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/record_kit/fields.h"
#include "core/services.h"
#include "history/location/storage_pools_config.h"

namespace kelvo::history {

// A pool spill-over writes into qualifies with at least this much free and at least a
// tenth of its volume free.
inline constexpr uint64_t kSpilloverMinAvailableBytes = 67108864;

// The folder of the pool `id` (trimmed): the history root for none, "" and "primary",
// and for an "external_apfs:" id (whose text names a folder no setting chose: it
// names none); for "cloud_spillover" the spill-over folder (cloud_spillover.h:
// cloud_spillover_folder, the history root when there is none); for
// "cloud_spillover:<n>" the folder the spill-over recorded (spillover_folders.h), else
// as "cloud_spillover"; for a configured pool the path of the first pool in priority order with that id and a
// non-empty path; the history root for any other id.
std::filesystem::path storage_pool_root(const std::filesystem::path& data_root, const HistoryStoragePoolsConfig& config,
                                        const std::optional<std::string>& id);

// The existing "local" folders of the history root and of each pool in priority order,
// each folder once (by its canonical path).
std::vector<std::filesystem::path> all_storage_pool_roots(const std::filesystem::path& data_root);

// all_storage_pool_roots, then the existing "local" folder of each recovery folder: a
// folder (not a link) directly in the data root whose name begins with
// "History.fallback_parked." or "History.recovery_backup.", in name order; each folder
// once (by its canonical path). An unlistable data root gives the pool folders alone.
// Every folder in which a history document may lie.
std::vector<std::filesystem::path> history_local_roots_with_recovery(const std::filesystem::path& data_root);

// The used share of the history root's volume in whole percent (0..100); 0 when the
// volume cannot be measured.
unsigned history_volume_used_percent(const std::filesystem::path& data_root, const Services& services);

struct ChosenPool {
  std::string pool_id;  // "primary" or a secondary pool's trimmed id
  std::filesystem::path folder;
};

// The pool a new version is written to: the history root ("primary") unless spill-over
// is on and the history root's volume is used to the threshold or more; then the first
// pool in priority order whose folder exists as a directory and whose volume is
// unmeasured or has at least 64 MiB and a tenth free; "primary" when none qualifies.
ChosenPool select_storage_pool_for_write(const std::filesystem::path& data_root, const Services& services,
                                         const HistoryStoragePoolsConfig& config);

struct StoragePoolVolumeHint {
  std::string pool_id;
  bool is_primary = false;
  std::optional<uint64_t> available_bytes;
  std::optional<uint64_t> total_bytes;
  bool low_space = false;  // known space with less than a tenth free
};

// One row for the history root ("primary"), then one per configured pool in priority
// order (a pool without a path has nulls).
std::vector<StoragePoolVolumeHint> storage_pool_volume_hints(const std::filesystem::path& data_root,
                                                             const Services& services);

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::StoragePoolVolumeHint> {
  using R = history::StoragePoolVolumeHint;
  static constexpr std::string_view name = "StoragePoolVolumeHint";
  static constexpr auto fields = std::tuple{
      field("poolId", &R::pool_id),
      field("isPrimary", &R::is_primary),
      field("availableBytes", &R::available_bytes),
      field("totalBytes", &R::total_bytes),
      field("lowSpace", &R::low_space),
  };
};

}  // namespace kelvo::kit
