// The cloud history's storage quota, as the spill-over and the usage summary ask for it.
//
// The cloud history client lies above this layer and installs its quota requests in
// the services (Services::provide<CloudQuota>). Without it every fetch fails with
// "cloud_history_unavailable", so the spill-over never finds the quota used up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::history {

struct CloudHistoryQuota {
  uint64_t used_bytes = 0;
  std::optional<uint64_t> quota_bytes;
  bool unlimited = false;
  std::optional<std::string> quota_source;
  uint64_t max_upload_bytes = 0;

  bool operator==(const CloudHistoryQuota&) const = default;
};

// The cloud history as the usage summary shows it.
struct CloudQuotaReading {
  bool enabled = false;                    // switched on, its address and token resolved
  std::optional<CloudHistoryQuota> quota;  // when it was fetched
  std::optional<std::string> error;        // the fetch's failure, when on and it failed
};

class CloudQuota {
 public:
  virtual ~CloudQuota() = default;
  // Off (nothing asked) while the cloud history is switched off or its credentials do
  // not resolve; otherwise on, with the quota or the failure of its fetch. By default
  // on with the quota when fetch_quota gives one, else off.
  virtual CloudQuotaReading read_quota(const AppState& state) {
    auto quota = fetch_quota(state);
    if (!quota.ok()) return {};
    return {true, std::move(quota).value(), std::nullopt};
  }
  // The account's quota (the client's own time limits apply); fails with an error
  // text when its credentials are unavailable or the request fails.
  virtual Result<CloudHistoryQuota> fetch_quota(const AppState& state) = 0;
  // After versions left the cloud history: uploads held back by the quota may be tried
  // again. Nothing by default.
  virtual void quota_freed(const AppState& /*state*/) {}
};

// The installed client's fetch_quota; "cloud_history_unavailable" when none is.
Result<CloudHistoryQuota> cloud_history_fetch_quota(const AppState& state);

// The installed client's read_quota; off when none is installed.
CloudQuotaReading cloud_history_quota_reading(const AppState& state);

// True when the quota is known, limited, greater than 0 and used to the full.
bool cloud_quota_exhausted(const Result<CloudHistoryQuota>& quota);

// The installed client's quota_freed; nothing when none is installed.
void cloud_history_quota_freed(const AppState& state);

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::CloudHistoryQuota> {
  using R = history::CloudHistoryQuota;
  static constexpr std::string_view name = "CloudHistoryQuota";
  static constexpr auto fields = std::tuple{
      field("usedBytes", &R::used_bytes),           field("quotaBytes", &R::quota_bytes),
      field("unlimited", &R::unlimited),            field("quotaSource", &R::quota_source),
      field("maxUploadBytes", &R::max_upload_bytes),
  };
};

}  // namespace kelvo::kit
