// The client-share session: the client-share token in the keyring
// ("client_share:api_token"), its refresh from the account hub with the desktop
// session token, and the one request through which every share-link call goes.
// Blocking, on the caller's thread; nothing of a token is cached, logged or shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::collab {

inline constexpr uint64_t kShareAnswerCap = 262144;

// True when a client-share token that is not blank is stored; false when none is or
// the keyring cannot be read. Sends nothing.
bool client_share_token_usable(const AppState& state);

struct ShareSession {
  std::string access_token;
  std::string base_url;
};

// POST <hub>/api/desktop/share/refresh-session with the desktop session token as
// bearer and "{}". Stores the new token (trimmed) and returns it with the share base
// URL: the answer's baseUrl when not blank, checked like the service's (https; http
// only to loopback: "insecure_url", "invalid_cloud_history_base_url"), else the
// service's. Errors: "client_share_session_missing" (no desktop session, nothing
// sent), "cloud_history_builtin_base_url_unconfigured" (no hub), send errors,
// "client_share_refresh_session_http_<n>…", "invalid_data" (an answer that does not
// read, or no accessToken), the keyring's ("missing_password", "keychain_error"; the
// old token kept).
Result<ShareSession> client_share_refresh_session(const AppState& state);

// One share call: `method` exactly GET, POST, PUT or DELETE (else "invalid_input",
// nothing sent), `path` joined to "<service base>/v1/", `body` (when given, empty
// included) sent as application/json. A token expiring within 120 s is renewed first
// (a failed renewal goes on with the old one); a 401 leads to one refresh and one retry,
// else "unauthorized". The 2xx body (capped at 256 KiB), or: the base URL's failure,
// "keychain_error", "client_share_session_missing" (no token, nothing sent), send
// errors, the capped reader's, "<label>_http_<status>" with the detail.
Result<std::string> client_share_request(const AppState& state, std::string_view method, std::string_view path,
                                         const std::optional<std::string>& body, std::string_view label);

// Before a share call that should create a session when none exists: one refresh when
// no token is usable, its outcome ignored.
void client_share_ensure_session(const AppState& state);

}  // namespace kelvo::collab
