// The cloud history's storage quota, as the spill-over asks for it.
//
// The cloud history client lies above this layer and installs its quota requests in
// the services (Services::provide<CloudQuota>). Without it every fetch fails with
// "cloud_history_unavailable", so the spill-over never finds the quota used up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::history {

struct CloudHistoryQuota {
  uint64_t used_bytes = 0;
  std::optional<uint64_t> quota_bytes;
  bool unlimited = false;
  std::optional<std::string> quota_source;
  uint64_t max_upload_bytes = 0;
};

class CloudQuota {
 public:
  virtual ~CloudQuota() = default;
  // The account's quota (the client's own time limits apply); fails with an error
  // text when its credentials are unavailable or the request fails.
  virtual Result<CloudHistoryQuota> fetch_quota(const AppState& state) = 0;
  // After versions left the cloud history: uploads held back by the quota may be tried
  // again. Nothing by default.
  virtual void quota_freed(const AppState& /*state*/) {}
};

// The installed client's fetch_quota; "cloud_history_unavailable" when none is.
Result<CloudHistoryQuota> cloud_history_fetch_quota(const AppState& state);

// True when the quota is known, limited, greater than 0 and used to the full.
bool cloud_quota_exhausted(const Result<CloudHistoryQuota>& quota);

// The installed client's quota_freed; nothing when none is installed.
void cloud_history_quota_freed(const AppState& state);

}  // namespace kelvo::history
