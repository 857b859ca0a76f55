// The cloud history client's shared state: its time limits and the token refresh
// that every request of the process goes through. One is installed in the services
// (install_cloud_history_client, cloud_hooks.h); the operations find it there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cloud/cloud_http.h"
#include "core/app_state.h"

namespace kelvo::cloud {

struct CloudClientLimits {
  ExchangeLimits service{std::chrono::seconds(90), std::chrono::seconds(15), std::nullopt, 1024};
  ExchangeLimits hub{std::chrono::seconds(12), std::chrono::seconds(5), std::nullopt, 1024};
  // Object transfers: the size-scaled time-out (object_transfer_timeout) and a floor
  // of `object_low_speed_bytes` per second over `object_low_speed_time`.
  std::chrono::seconds object_low_speed_time{60};
  uint64_t object_low_speed_bytes = 1024;
  // Replaces the size-scaled time-out when set (tests).
  std::optional<std::chrono::milliseconds> object_total;
};

// The answer body caps.
inline constexpr uint64_t kStorageAnswerCap = 65536;
inline constexpr uint64_t kHubAnswerCap = 262144;
inline constexpr uint64_t kCompleteAnswerCap = 2097152;
inline constexpr uint64_t kPlanAnswerCap = 4194304;
inline constexpr uint64_t kManifestCap = 16777216;

class CloudClient {
 public:
  explicit CloudClient(CloudClientLimits limits = {}) : limits_(limits) {
    limits_.service.cancel = &cancelled_;
    limits_.hub.cancel = &cancelled_;
  }
  const CloudClientLimits& limits() const { return limits_; }

  // The limits of an object transfer of `size` bytes.
  ExchangeLimits object_limits(uint64_t size) const;

  // The token to send in place of the stored `token`: itself unless its "exp" lies
  // within 120 s; then, under the refresh lock, a token another caller stored
  // meanwhile, or one the hub gives for the desktop session token (stored), or
  // `token` when neither. Never fails.
  std::string fresh_access_token(const AppState& state, const std::string& token);

  // After a 401 to `used`: a token to retry with once, or none. At most one hub
  // refresh per 60 s after a failed one; under the refresh lock a stored token other
  // than `used` is returned without asking the hub.
  std::optional<std::string> refresh_after_unauthorized(const AppState& state, std::string_view used);

  // Ends every exchange in progress and refuses new ones with "cancelled": the
  // program is ending and its upload worker must not wait for a long transfer.
  void cancel_transfers() { cancelled_.store(true); }

  // Hub refreshes made (tests).
  uint64_t hub_refreshes() const { return hub_refreshes_.load(); }

 private:
  CloudClientLimits limits_;
  std::atomic<bool> cancelled_{false};
  std::mutex refresh_lock_;
  std::atomic<uint64_t> last_failed_refresh_s_{0};
  std::atomic<uint64_t> hub_refreshes_{0};
};

// The client installed in the state's services, or null.
CloudClient* find_cloud_client(const AppState& state);

}  // namespace kelvo::cloud
