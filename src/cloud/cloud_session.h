// The access token's life and the service's address: what every service request
// resolves before it is sent (the switch, the base URL, the bearer), the claims read
// from the token (expiry, session id; the signature is the service's to check), and
// the account hub's session refresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "cloud/cloud_client.h"
#include "core/app_state.h"

namespace kelvo::cloud {

// The payload of a JWT: the second "."-separated piece as Base64url (unpadded, else
// padded to a multiple of 4), 1 to 262144 bytes, one JSON object. None otherwise.
std::optional<nlohmann::json> jwt_payload(std::string_view token);

// True when the token's "exp" (a non-negative integer) is at most now + 120 s
// (saturating); false for any token whose expiry cannot be read.
bool access_token_expiring(std::string_view token, uint64_t now_s);

// "jti", else "sid", trimmed, when a non-blank string; none otherwise.
std::optional<std::string> jwt_session_id(std::string_view token);

// `text` trimmed, without trailing "/": an http(s) URL with a host.
// "missing_cloud_history_base_url" for a blank text, "invalid_cloud_history_base_url"
// for anything else that is no http(s) URL, "insecure_url" for http:// to a host that
// is not a loopback host.
Result<std::string> validate_base_url(std::string_view text);

// The built-in service address (settings/service_addresses.h) when one is set, else
// the cloudHistory.baseUrl preference, validated; "cloud_history_missing_base_url"
// with neither.
Result<std::string> cloud_history_base_url(const std::filesystem::path& data_root);

struct Credentials {
  std::string base_url;
  std::string token;
};

// What a service call needs. None: the cloud history is switched off. Errors: the
// base URL's, "keychain_error", "missing_cloud_history_token", "cloud_history_unavailable"
// (no client installed). The token is the fresh one (CloudClient::fresh_access_token).
Result<std::optional<Credentials>> cloud_history_credentials(const AppState& state);

struct HubSession {
  std::string access_token;
  std::string base_url;
};

// POST <hub>/api/cloud-history/connect/refresh-session-from-desktop with the desktop
// session token as bearer and the device-session body (the stored token's session id
// when `send_session_id`); the new token and its base URL (validated as above; the
// service address when the hub gives none). Errors as the hub's answer rules give
// them ("missing_cloud_history_access_token", "cloud_history_builtin_base_url_unconfigured",
// "device_revoked", "device_limit_exceeded", "account_hub_refresh_session_http_<n>…",
// "invalid_data", send errors).
Result<HubSession> account_hub_refresh_session(const AppState& state, const CloudClient& client,
                                               std::string_view desktop_token, bool send_session_id);

// The answer of a hub session request (refresh or device registration): accessToken
// (trimmed, required) and baseUrl (validated; the service address when absent or
// blank). "invalid_data" for anything else that is not that object.
Result<HubSession> hub_session_from_body(const AppState& state, std::string_view body);

// A refused device-session request: a 403 coded "device_revoked" or
// "device_limit_exceeded" ("code", else "errorCode") gives that code; anything else
// "account_hub_register_device_http_<status>" with its detail.
std::string map_device_limit_error(int status, std::string_view body);

// The refresh with the check of the new token: when the stored token carried a
// session id, the new one is tried on the quota; a 401 "session_replaced" asks the hub
// once more without the session id.
Result<HubSession> cloud_history_refresh_session(const AppState& state, const CloudClient& client,
                                                 std::string_view desktop_token);

}  // namespace kelvo::cloud
