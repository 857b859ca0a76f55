// The account hub's side of signing in: who a token says the account is, the
// registration of this device (which mints the cloud-history token), and the bearer
// of the hub's desktop calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_session.h"
#include "core/app_state.h"

namespace kelvo::cloud {

// What an access token's payload says about its account, for display only (the
// signature is not checked). Each field absent when the claim is missing, blank, or an
// opaque id (32 or more bytes of only hexadecimal digits and "-").
struct AccountIdentityClaims {
  std::optional<std::string> sub;           // "sub" as written (not trimmed)
  std::optional<std::string> email;         // "email", else "user_email"; trimmed
  std::optional<std::string> display_name;  // "displayName", "display_name", "name"; trimmed
};
AccountIdentityClaims jwt_account_identity(std::string_view token);

// POST <hub>/api/account/devices/register with `access_token` as bearer and the
// device-session body (the role when not blank, the stored token's session id): the
// new token and its service address. Errors: "missing_cloud_history_access_token" (a
// blank token, nothing sent), "cloud_history_builtin_base_url_unconfigured", send
// errors, the capped reader's, map_device_limit_error for any refusal, "invalid_data".
Result<HubSession> account_hub_register_device(const AppState& state, const CloudClient& client,
                                               std::string_view access_token,
                                               std::optional<std::string_view> requested_role);

// The bearer of the hub's desktop calls: the desktop session token when one is held,
// else the stored cloud-history token (freshened first when it is about to expire);
// "missing_cloud_history_access_token" with neither.
Result<std::string> hub_bearer_token(const AppState& state);

// Keeps the token's e-mail claim as the account's display address in the preferences
// (one locked load-change-save); nothing is written when the token has none.
Status store_account_identity_from_token(const AppState& state, std::string_view token);

// POST /v1/cloud-history/connect-code/redeem {"code": <trimmed>} without a bearer,
// whether the cloud history is on or not: the trimmed access token it gives (not
// stored). Errors: "invalid_connect_code" (blank or over 512 bytes, nothing sent), the
// base URL's, "connect_code_invalid_or_expired" (404), send and reader errors,
// "invalid_data", "connect_code_redeem_http_<status>…".
Result<std::string> connect_code_redeem(const AppState& state, std::string_view code);

}  // namespace kelvo::cloud
