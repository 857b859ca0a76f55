/*
 * Turns the storage pools setting and measured volume space into folders and choices of folder. A
 * lookup by id falls back to the history root, while the folder lists hold existing folders only,
 * each once by its canonical key. Questions of space go through one measuring helper that treats a
 * volume of size zero as unmeasured, then through whole-number tests for the used percent and the
 * free tenth. No state is kept between calls: the folder lists and the hints load the setting
 * afresh, while the id lookup and the choice for writing use the config they are given.
 */
#include "history/location/storage_pool_resolution.h"

#include <algorithm>
#include <limits>
#include <set>

#include "base/utf8.h"
#include "core/history_root.h"
#include "history/location/cloud_spillover.h"
#include "history/location/spillover_folders.h"

namespace kelvo::history {

namespace {

constexpr std::string_view kExternalPrefix = "external_apfs:";
constexpr std::string_view kFallbackParkedPrefix = "History.fallback_parked.";
constexpr std::string_view kRecoveryBackupPrefix = "History.recovery_backup.";

// Links are followed, so a link to a folder counts; a path that is missing or cannot be examined
// gives false instead of an error.
bool pool_folder_exists(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_directory(folder, ec) && !ec;
}

// The total must not be 0, which measured() ensures. The share is rounded down: a total of 1000
// with 151 available has 849 used and gives 84.
unsigned used_percent(const VolumeSpace& space) {
  uint64_t used = space.available > space.total ? 0 : space.total - space.available;
  // Past the maximum divided by 100 the product would wrap round and a nearly full volume could
  // look almost empty, so it is held at the maximum instead.
  uint64_t scaled = used > std::numeric_limits<uint64_t>::max() / 100 ? std::numeric_limits<uint64_t>::max()
                                                                      : used * 100;
  return static_cast<unsigned>(std::min<uint64_t>(scaled / space.total, 100));
}

bool pool_space_tenth_free(const VolumeSpace& space) {
  // Rounding the tenth up avoids a product that could overflow: a total of 105 needs 11 available,
  // since 10 × 10 is still below 105.
  return space.available >= space.total / 10 + (space.total % 10 ? 1 : 0);  // available × 10 ≥ total
}

std::optional<VolumeSpace> measured(const Services& services, const std::filesystem::path& folder) {
  if (!services.volume_space) return std::nullopt;
  auto space = services.volume_space(folder);
  // A zero total would make used_percent divide by zero, so it is passed on as unmeasured.
  if (space && space->total == 0) return std::nullopt;
  return space;
}

StoragePoolVolumeHint hint_for(std::string pool_id, bool primary, const std::optional<VolumeSpace>& space) {
  StoragePoolVolumeHint hint{std::move(pool_id), primary, std::nullopt, std::nullopt, false};
  if (space) {
    hint.available_bytes = space->available;
    hint.total_bytes = space->total;
    // Uses the free tenth alone; the 64 MiB floor for spill-over plays no part in this flag.
    hint.low_space = !pool_space_tenth_free(*space);
  }
  return hint;
}

}  // namespace

std::filesystem::path storage_pool_root(const std::filesystem::path& data_root, const HistoryStoragePoolsConfig& config,
                                        const std::optional<std::string>& id) {
  std::string wanted = id ? std::string(trim_unicode_whitespace(*id)) : std::string();
  if (wanted.empty() || wanted == "primary") return history_root(data_root);
  // An "external_apfs:" id carries a folder of another system's volume in its text; a
  // stored document's text never chooses a folder, so it names none here.
  if (wanted.starts_with(kExternalPrefix)) return history_root(data_root);
  // The special ids are settled before the configured pools are searched, so a configured pool
  // that carries one of them is not reached from here.
  if (wanted == kCloudSpilloverPoolId) return cloud_spillover_folder(data_root, config).value_or(history_root(data_root));
  if (wanted.starts_with(kSpilloverFolderIdPrefix)) {
    if (auto recorded = spillover_folder_of_pool_id(data_root, wanted)) return *recorded;
    return cloud_spillover_folder(data_root, config).value_or(history_root(data_root));
  }
  const auto& pools = config.secondary_pools;
  for (size_t i : pools_in_priority_order(pools)) {
    std::string_view pool_id = trim_unicode_whitespace(pools[i].pool_id);
    std::string_view path = trim_unicode_whitespace(pools[i].path);
    // An entry with the right id but no path is passed over, and a later one with the same id may
    // still answer.
    if (pool_id == wanted && !path.empty()) return std::filesystem::path(std::string(path));
  }
  return history_root(data_root);
}

std::vector<std::filesystem::path> all_storage_pool_roots(const std::filesystem::path& data_root) {
  std::vector<std::filesystem::path> roots;
  std::set<std::filesystem::path> keys;
  auto add = [&](const std::filesystem::path& local) {
    // The folder test comes first, so a missing folder leaves no key behind; the key makes two
    // spellings of one folder count once.
    if (pool_folder_exists(local) && keys.insert(pool_root_key(local)).second) roots.push_back(local);
  };
  add(history_root(data_root) / "local");
  HistoryStoragePoolsConfig config = load_history_storage_pools_config(data_root);
  for (size_t i : pools_in_priority_order(config.secondary_pools)) {
    std::string_view path = trim_unicode_whitespace(config.secondary_pools[i].path);
    if (!path.empty()) add(std::filesystem::path(std::string(path)) / "local");
  }
  return roots;
}

std::vector<std::filesystem::path> history_local_roots_with_recovery(const std::filesystem::path& data_root) {
  std::vector<std::filesystem::path> roots = all_storage_pool_roots(data_root);
  // Starts from the keys of the pool folders, so a recovery folder that is already listed as a
  // pool is not added again.
  std::set<std::filesystem::path> keys;
  for (const auto& root : roots) keys.insert(pool_root_key(root));
  std::error_code ec;
  std::filesystem::directory_iterator it(data_root, ec);
  if (ec) return roots;
  std::vector<std::filesystem::path> recovery;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kFallbackParkedPrefix) && !name.starts_with(kRecoveryBackupPrefix)) continue;
    std::error_code kind_ec;
    // The link test must look at the entry itself, because is_directory follows links and would
    // accept a link to a folder elsewhere.
    if (it->is_symlink(kind_ec) || !it->is_directory(kind_ec)) continue;
    recovery.push_back(it->path() / "local");
  }
  // Directory iteration has no fixed order; sorting keeps the result the same from call to call.
  std::sort(recovery.begin(), recovery.end());
  for (auto& local : recovery) {
    if (pool_folder_exists(local) && keys.insert(pool_root_key(local)).second) roots.push_back(std::move(local));
  }
  return roots;
}

unsigned history_volume_used_percent(const std::filesystem::path& data_root, const Services& services) {
  auto space = measured(services, history_root(data_root));
  // An unmeasured volume reads as 0, which lies below any threshold of 1 or more.
  return space ? used_percent(*space) : 0;
}

ChosenPool select_storage_pool_for_write(const std::filesystem::path& data_root, const Services& services,
                                         const HistoryStoragePoolsConfig& config) {
  ChosenPool primary{"primary", history_root(data_root)};
  if (!config.spillover_enabled || config.secondary_pools.empty()) return primary;
  // The config comes from the caller and may not have passed through the load, so the range is
  // enforced here too; a threshold of 0 would otherwise send every write away from a measured
  // history root.
  unsigned threshold = std::clamp<unsigned>(config.spillover_usage_threshold_percent, 1, 100);
  auto space = measured(services, primary.folder);
  if (!space || used_percent(*space) < threshold) return primary;
  const auto& pools = config.secondary_pools;
  for (size_t i : pools_in_priority_order(pools)) {
    std::string id(trim_unicode_whitespace(pools[i].pool_id));
    std::string path(trim_unicode_whitespace(pools[i].path));
    if (id.empty() || id == "primary" || path.empty()) continue;
    // An unmounted volume leaves its mount point behind; only a real folder takes versions.
    if (!pool_folder_exists(path)) continue;
    auto pool_space = measured(services, path);
    // Both limits must hold on a measured volume: 60 MiB free of 500 fails the 64 MiB floor, and
    // 90 MiB free of 1000 fails the tenth. Unlike the history root, where no measurement means
    // staying put, an unmeasured pool is accepted.
    if (!pool_space || (pool_space->available >= kSpilloverMinAvailableBytes && pool_space_tenth_free(*pool_space))) {
      return ChosenPool{std::move(id), std::filesystem::path(path)};
    }
  }
  return primary;
}

std::vector<StoragePoolVolumeHint> storage_pool_volume_hints(const std::filesystem::path& data_root,
                                                             const Services& services) {
  std::vector<StoragePoolVolumeHint> hints;
  hints.push_back(hint_for("primary", true, measured(services, history_root(data_root))));
  HistoryStoragePoolsConfig config = load_history_storage_pools_config(data_root);
  const auto& pools = config.secondary_pools;
  for (size_t i : pools_in_priority_order(pools)) {
    std::string id(trim_unicode_whitespace(pools[i].pool_id));
    if (id.empty() || id == "primary") continue;
    std::string path(trim_unicode_whitespace(pools[i].path));
    hints.push_back(hint_for(std::move(id), false, path.empty() ? std::nullopt : measured(services, path)));
  }
  return hints;
}

}  // namespace kelvo::history
