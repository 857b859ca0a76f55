// The error texts of the cloud history client: an unexpected answer's text, a 401
// answer's meaning, and the strict reading of every answer the client parses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::cloud {

// "<label>_http_<status>", then " " and the detail when the body says something: a
// JSON object's non-blank string members "message", "error", "code", "errorCode"
// (trimmed, each distinct value once) joined by " — "; else the trimmed text, cut to
// 200 bytes at a character boundary with "…" after a longer one; a body that is not
// UTF-8 or is blank gives no detail.
std::string error_from_response(int status, std::string_view body, std::string_view label);

// The meaning of a 401 answer. "code" (a string) or else "errorCode": "session_replaced"
// deletes the stored cloud-history token, clears the account's cached e-mail address,
// emits "cloud-history:session-replaced" {} once when `emit` is set and gives
// "cloud_history_session_replaced"; "invalid_token", "missing_bearer" and
// "auth_not_configured" give "unauthorized <code>"; anything else "unauthorized".
std::string map_unauthorized(const AppState& state, std::string_view body, bool emit);

// Parses `bytes` as exactly one JSON value (only white space after it), at most 127
// levels deep, with no object naming a key twice. On failure writes one line,
// "json_deserialize_single_root parse" or "... trailing" with the byte it failed at
// (never the answer's text, which may hold a token), to standard error and fails with
// "invalid_json".
Result<nlohmann::json> parse_single_root(std::string_view bytes);

// The trimmed text (Unicode white space).
std::string trimmed(std::string_view text);

// 64 characters of 0-9 and a-f.
bool is_lower_hex64(std::string_view text);

}  // namespace kelvo::cloud
