// The account settings' commands: the cloud history's switch, service address and
// token, signing in (a token from the account, this device's registration, a connect
// code), the connection test and signing out.
//
// Every change of the preferences and of the keyring happens under the state's I/O
// lock, the preferences saved first (one locked load-change-save); no network call is
// made while the lock is held. Tokens never appear in a result or an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::cloud {

// The argument of set_cloud_history_settings.
struct CloudHistorySettingsPayload {
  bool enabled = false;
  std::string base_url;
  std::optional<std::string> token;
  bool clear_token = false;
  bool use_builtin_base_url = false;
};

// The argument limits, in bytes.
inline constexpr size_t kMaxSettingsBaseUrlBytes = 8192;
inline constexpr size_t kMaxAccessTokenArgBytes = 262144;
inline constexpr size_t kMaxTrimmedTokenBytes = 65536;
inline constexpr size_t kMaxBaseUrlOverrideBytes = 4096;

// Switches the cloud history, stores its base URL (the built-in one with
// `useBuiltinBaseUrl`; "" only while off) and deletes (`clearToken`, which also forgets
// the cached account data) or stores `token` (only when no service is built in).
// Whether a token is stored afterwards. Errors: "invalid_input" (a base URL over 8192
// bytes, a token over 65536), "cloud_history_builtin_base_url_unconfigured",
// "cloud_history_missing_base_url", the base URL's checks, "io_error", I/O codes,
// "keychain_error".
Result<bool> set_cloud_history_settings(AppState& state, const CloudHistorySettingsPayload& payload);

// Installs an account's token: switches the cloud history on with the base URL of
// `baseUrlOverride` (when not blank), else the built-in one, else the stored one, and
// stores the trimmed token; keeps the token's e-mail claim for display. Whether a
// token is stored. Errors: "invalid_input" (a token over 262144 bytes as sent or 65536
// trimmed, an override over 4096), "missing_cloud_history_access_token",
// "cloud_history_missing_base_url", the base URL's checks, "io_error", "keychain_error".
Result<bool> apply_cloud_history_session_from_account(AppState& state, const std::string& access_token,
                                                      const std::optional<std::string>& base_url_override);

// Registers this device with the account hub using the stored token (the role when
// not blank) and installs the session it gives. "missing_cloud_history_token" without
// a stored token (nothing sent); the registration's errors; a "device_revoked" answer
// also signs the account out here.
Result<bool> register_kelvo_device_session(AppState& state, const std::optional<std::string>& requested_role);

// Redeems a connect code and installs the token it gives (at the stored or built-in
// address; a code never names a server).
Result<bool> redeem_cloud_history_connect_code(AppState& state, const std::string& code);

struct CloudHistoryConnectionTestResult {
  bool ok = false;
  std::optional<std::string> code;
  std::optional<std::string> error_code;  // left out on success
  std::optional<uint64_t> used_bytes;
  std::optional<uint64_t> quota_bytes;
  std::optional<bool> unlimited;
  std::optional<std::string> quota_source;
  std::optional<uint64_t> max_upload_bytes;
};

// The quota, or the error text (at most 8192 bytes) of the failed request. Never fails.
CloudHistoryConnectionTestResult test_cloud_history_connection(AppState& state);

// Signs the account out (account/account_sign_out.h) under the I/O lock; {} when done.
Result<nlohmann::json> logout_kelvo_account(AppState& state);

}  // namespace kelvo::cloud

namespace kelvo::kit {

template <>
struct RecordSpec<cloud::CloudHistorySettingsPayload> {
  using R = cloud::CloudHistorySettingsPayload;
  static constexpr std::string_view name = "CloudHistorySettingsPayload";
  static constexpr auto fields = std::tuple{
      field("enabled", &R::enabled).required(),
      field("baseUrl", &R::base_url).required(),
      field("token", &R::token),
      field("clearToken", &R::clear_token),
      field("useBuiltinBaseUrl", &R::use_builtin_base_url),
  };
};

template <>
struct RecordSpec<cloud::CloudHistoryConnectionTestResult> {
  using R = cloud::CloudHistoryConnectionTestResult;
  static constexpr std::string_view name = "CloudHistoryConnectionTestResult";
  static constexpr auto fields = std::tuple{
      field("ok", &R::ok),
      field("code", &R::code),
      field("errorCode", &R::error_code).when_present(),
      field("usedBytes", &R::used_bytes),
      field("quotaBytes", &R::quota_bytes),
      field("unlimited", &R::unlimited),
      field("quotaSource", &R::quota_source),
      field("maxUploadBytes", &R::max_upload_bytes),
  };
};

}  // namespace kelvo::kit
