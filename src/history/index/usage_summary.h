// How much room the application's data takes: the local history in every storage
// pool, the Live Guard and temporary folders, the cache, the history volume's space
// and the cloud quota. The newest summary
// is kept in one process-wide slot for a minute; the command answers it when a fresh
// computation takes longer than its time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"
#include "history/hooks/cloud_quota.h"

namespace kelvo::history {

struct HistoryUsageSummary {
  uint64_t local_bytes = 0;
  uint64_t local_version_count = 0;
  uint64_t tracked_file_count = 0;
  uint64_t live_guard_tmp_bytes = 0;
  uint64_t app_cache_bytes = 0;
  uint64_t kelvo_data_total_bytes = 0;
  bool is_disk_size_estimate = true;
  std::optional<uint64_t> local_volume_available_bytes;
  std::optional<uint64_t> local_volume_total_bytes;
  bool local_volume_low_space = false;
  bool cloud_history_enabled = false;
  std::optional<CloudHistoryQuota> cloud_quota;
  std::optional<std::string> cloud_fetch_error;
  bool cloud_quota_full = false;
  uint64_t computed_at_ms = 0;

  bool operator==(const HistoryUsageSummary&) const = default;
};

// What the local history holds; every counter saturates at the largest value.
struct LocalUsageTotals {
  uint64_t total_bytes = 0;         // every file under the pools' "local" folders, each once
  uint64_t version_count = 0;       // the versions of the documents below
  uint64_t tracked_file_count = 0;  // files named exactly "history.json" that load
                                    // (local_history_read_abs) as history documents

  bool operator==(const LocalUsageTotals&) const = default;
};

// Walks the "local" folder of every storage pool (all_storage_pool_roots) depth first
// with an explicit stack; links are neither followed nor counted, and a file reached
// twice (by its canonical path, e.g. through a pool nested in another) counts once. A
// document that cannot be read adds its size only. Unreadable folders, entries and
// metadata are skipped; never fails.
LocalUsageTotals local_history_usage_scan(const std::filesystem::path& data_root);

// The bytes of the files under `folder` (links neither followed nor counted); 0 for a
// missing folder. Never fails.
uint64_t usage_folder_bytes(const std::filesystem::path& folder);

// The summary: the cached one when `force` is false and it is younger than 60 s on the
// services' clock, else a fresh computation, which is then cached.
// The cloud part: while the cloud history is on (switched on, address and token
// resolved) the installed client is asked for the quota (cloud_quota.h); its failure
// is the summary's cloudFetchError, never the summary's own.
HistoryUsageSummary usage_summary_compute(const AppState& state, bool force);

// The cached summary whatever its age, or none.
std::optional<HistoryUsageSummary> usage_summary_cache_get();

// Empties the cache (after an upload to the cloud history, or a spill-over pass).
void invalidate_usage_summary_cache();

// Computes the summary on a blocking task of the services, waiting at most `limit`; after that
// the cached summary whatever its age, else "history_usage_timeout". The computation
// runs on and caches its result.
Result<HistoryUsageSummary> usage_summary_within(const AppState& state, bool force,
                                                 std::chrono::milliseconds limit);

// The command: usage_summary_within with 12 s.
Result<HistoryUsageSummary> get_history_usage_summary(AppState& state, bool force_refresh);

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::HistoryUsageSummary> {
  using R = history::HistoryUsageSummary;
  static constexpr std::string_view name = "HistoryUsageSummary";
  static constexpr auto fields = std::tuple{
      field("localBytes", &R::local_bytes),
      field("localVersionCount", &R::local_version_count),
      field("trackedFileCount", &R::tracked_file_count),
      field("liveGuardTmpBytes", &R::live_guard_tmp_bytes),
      field("appCacheBytes", &R::app_cache_bytes),
      field("kelvoDataTotalBytes", &R::kelvo_data_total_bytes),
      field("isDiskSizeEstimate", &R::is_disk_size_estimate),
      field("localVolumeAvailableBytes", &R::local_volume_available_bytes),
      field("localVolumeTotalBytes", &R::local_volume_total_bytes),
      field("localVolumeLowSpace", &R::local_volume_low_space),
      field("cloudHistoryEnabled", &R::cloud_history_enabled),
      field("cloudQuota", &R::cloud_quota),
      field("cloudFetchError", &R::cloud_fetch_error),
      field("cloudQuotaFull", &R::cloud_quota_full),
      field("computedAtMs", &R::computed_at_ms),
  };
};

}  // namespace kelvo::kit
