/*
 * Passes quota questions to the CloudQuota in the services, looked up anew on each call, so a
 * client installed later is picked up.
 */
#include "history/hooks/cloud_quota.h"

namespace kelvo::history {

Result<CloudHistoryQuota> cloud_history_fetch_quota(const AppState& state) {
  CloudQuota* quota = state.services ? state.services->find<CloudQuota>() : nullptr;
  if (quota == nullptr) return failure("cloud_history_unavailable");
  return quota->fetch_quota(state);
}

CloudQuotaReading cloud_history_quota_reading(const AppState& state) {
  CloudQuota* quota = state.services ? state.services->find<CloudQuota>() : nullptr;
  if (quota == nullptr) return {};
  return quota->read_quota(state);
}

bool cloud_quota_exhausted(const Result<CloudHistoryQuota>& quota) {
  // The order matters: the quota may be read only after ok(). With a quota of 100, 99 used gives
  // false, 100 gives true.
  if (!quota.ok() || quota->unlimited || !quota->quota_bytes || *quota->quota_bytes == 0) return false;
  return quota->used_bytes >= *quota->quota_bytes;
}

void cloud_history_quota_freed(const AppState& state) {
  if (CloudQuota* quota = state.services ? state.services->find<CloudQuota>() : nullptr) quota->quota_freed(state);
}

}  // namespace kelvo::history
