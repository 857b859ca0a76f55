/*
 * Adds up the bytes of the history pools and of the Live Guard, temporary and cache folders, and
 * joins them with volume space and cloud quota into one summary. A fresh computation ends by
 * storing its result in a process-wide slot. The slot's mutex is held just to read or replace it,
 * not during the scan, so two callers may scan at once and the later store wins. The timed variant
 * computes on a blocking task and falls back to the slot when the wait runs out.
 */
#include "history/index/usage_summary.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <vector>

#include "base/clock.h"
#include "base/saturating.h"
#include "core/history_root.h"
#include "history/documents/document_load.h"
#include "history/location/storage_pool_resolution.h"

namespace kelvo::history {

namespace {

// The age runs from the moment the summary was stored, not from the start of the scan, and a
// summary exactly 60 s old is computed anew.
constexpr auto kFreshFor = std::chrono::seconds(60);
constexpr std::chrono::milliseconds kCommandLimit{12000};

struct CachedSummary {
  HistoryUsageSummary summary;
  std::chrono::steady_clock::time_point stored_at;
};

std::mutex g_cache_mutex;
std::optional<CachedSummary> g_cache;

// Calls `visit(entry)` for every file below `folder` that is not a link; folders are
// walked with an explicit stack and links are never followed.
template <class Visit>
void walk_files(const std::filesystem::path& folder, Visit visit) {
  std::vector<std::filesystem::path> stack{folder};
  while (!stack.empty()) {
    std::filesystem::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    std::filesystem::directory_iterator it(current, ec), end;
    // A missing or unreadable folder ends up here, which is how a missing folder comes to count 0
    // bytes.
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code entry_ec;
      // The status of the entry itself is read, so a link to a folder shows as a link and cannot
      // lead the walk into a cycle.
      auto status = it->symlink_status(entry_ec);
      if (entry_ec || std::filesystem::is_symlink(status)) continue;
      if (std::filesystem::is_directory(status)) {
        stack.push_back(it->path());
      } else {
        // Sockets, pipes and other special files get here too, so a visitor has to test for
        // regular files itself.
        visit(*it);
      }
    }
  }
}

// A tenth is rounded up without multiplying, which could overflow. For a total of 95 the threshold
// is 10: 10 available passes, 9 does not.
bool usage_tenth_free(uint64_t available, uint64_t total) { return available >= total / 10 + (total % 10 ? 1 : 0); }

}  // namespace

uint64_t usage_folder_bytes(const std::filesystem::path& folder) {
  uint64_t total = 0;
  walk_files(folder, [&](const std::filesystem::directory_entry& entry) {
    std::error_code ec;
    uint64_t size = entry.is_regular_file(ec) && !ec ? entry.file_size(ec) : 0;
    // file_size reports failure as the largest value, so adding it without this test would
    // saturate the total.
    if (!ec) total = add_saturating(total, size);
  });
  return total;
}

LocalUsageTotals local_history_usage_scan(const std::filesystem::path& data_root) {
  LocalUsageTotals totals;
  // Shared by all the roots, so a file met again through another pool is recognised.
  std::set<std::filesystem::path> counted;
  std::vector<std::filesystem::path> roots = all_storage_pool_roots(data_root);
  if (roots.empty()) return totals;
  for (const auto& root : roots) {
    walk_files(root, [&](const std::filesystem::directory_entry& entry) {
      std::error_code ec;
      uint64_t size = entry.is_regular_file(ec) && !ec ? entry.file_size(ec) : 0;
      if (ec) size = 0;
      auto canonical = std::filesystem::canonical(entry.path(), ec);
      // When the canonical path cannot be found the entry's own path stands in; the empty path
      // returned on failure would make all such files look like one.
      if (!counted.insert(ec ? entry.path() : canonical).second) return;
      totals.total_bytes = add_saturating(totals.total_bytes, size);
      if (entry.path().filename() != "history.json") return;
      auto doc = local_history_read_abs(entry.path());
      if (!doc.ok()) return;
      totals.tracked_file_count = add_saturating(totals.tracked_file_count, 1);
      totals.version_count = add_saturating(totals.version_count, doc->versions.size());
    });
  }
  return totals;
}

HistoryUsageSummary usage_summary_compute(const AppState& state, bool force) {
  const std::filesystem::path& data_root = state.root;
  const Services& services = *state.services;
  if (!force) {
    std::lock_guard lock(g_cache_mutex);
    if (g_cache && services.clock->steady_now() - g_cache->stored_at < kFreshFor) return g_cache->summary;
  }
  HistoryUsageSummary summary;
  const LocalUsageTotals local = local_history_usage_scan(data_root);
  summary.local_bytes = local.total_bytes;
  summary.local_version_count = local.version_count;
  summary.tracked_file_count = local.tracked_file_count;
  const std::filesystem::path history = history_root(data_root);
  summary.live_guard_tmp_bytes =
      add_saturating(usage_folder_bytes(history / "live_guard"), usage_folder_bytes(history / "tmp"));
  summary.app_cache_bytes = usage_folder_bytes(data_root / "Cache");
  summary.kelvo_data_total_bytes =
      add_saturating(add_saturating(summary.local_bytes, summary.live_guard_tmp_bytes), summary.app_cache_bytes);
  auto space = services.volume_space ? services.volume_space(history) : std::nullopt;
  // Without a reading, or with a total of 0, the volume fields stay absent and the low-space flag
  // stays false.
  if (space && space->total > 0) {
    summary.local_volume_available_bytes = space->available;
    summary.local_volume_total_bytes = space->total;
    summary.local_volume_low_space = !usage_tenth_free(space->available, space->total);
  }
  CloudQuotaReading cloud = cloud_history_quota_reading(state);
  summary.cloud_history_enabled = cloud.enabled;
  if (cloud.quota) {
    // Judged before the next line moves the quota away.
    summary.cloud_quota_full = cloud_quota_exhausted(*cloud.quota);
    summary.cloud_quota = std::move(cloud.quota);
  }
  summary.cloud_fetch_error = std::move(cloud.error);
  summary.computed_at_ms = now_ms();
  std::lock_guard lock(g_cache_mutex);
  g_cache = CachedSummary{summary, services.clock->steady_now()};
  return summary;
}

std::optional<HistoryUsageSummary> usage_summary_cache_get() {
  std::lock_guard lock(g_cache_mutex);
  if (!g_cache) return std::nullopt;
  return g_cache->summary;
}

void invalidate_usage_summary_cache() {
  std::lock_guard lock(g_cache_mutex);
  g_cache.reset();
}

Result<HistoryUsageSummary> usage_summary_within(const AppState& state, bool force,
                                                 std::chrono::milliseconds limit) {
  // Shared by the waiter and the task, so it survives whichever of them finishes first.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<HistoryUsageSummary> summary;
  };
  auto outcome = std::make_shared<Outcome>();
  // `state` is captured by value because the task can outlive the caller's reference after a
  // time-out.
  state.services->spawn_blocking([outcome, state, force] {
    HistoryUsageSummary summary = usage_summary_compute(state, force);
    // Locked only after the computation; holding it throughout would keep the waiter from
    // returning at its limit.
    std::lock_guard lock(outcome->mutex);
    outcome->summary = std::move(summary);
    outcome->done.notify_all();
  });
  std::unique_lock lock(outcome->mutex);
  // The predicate also covers a task that finished before the wait began, and spurious wake-ups.
  if (outcome->done.wait_for(lock, limit, [&] { return outcome->summary.has_value(); })) return *outcome->summary;
  lock.unlock();
  // This applies to forced requests too, so after a time-out the answer can be older than the
  // request.
  if (auto cached = usage_summary_cache_get()) return *cached;
  return failure("history_usage_timeout");
}

Result<HistoryUsageSummary> get_history_usage_summary(AppState& state, bool force_refresh) {
  return usage_summary_within(state, force_refresh, kCommandLimit);
}

}  // namespace kelvo::history
