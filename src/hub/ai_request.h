// The frame of the hub's AI calls ("/api/desktop/ai/..."), shared by the version
// summaries and the search intent. Nothing is sent unless the caller has checked the
// user's switch (aiVersionSummaryEnabled) first.
//
// Error texts, in the order the checks run: "ai_service_unavailable" (no hub origin
// that may carry a bearer), "ai_summary_auth_required" (no bearer), "network_error"
// (no cloud client), the transport's code ("timeout", "connection_failed",
// "response_body_too_large" past 256 KiB, ...); then for a 503 answer
// "ai_service_unavailable: <detail>" or "ai_service_unavailable", for another non-2xx
// answer the code its body names or "ai_service_unavailable".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::hub {

// POST <origin><path> with the bearer of cloud::hub_bearer_token (the desktop session
// token, else the cloud-history token), Content-Type application/json and `body`, with
// the overall time-out `total`: the body of a 2xx answer. Errors as at the top.
Result<std::string> ai_hub_post_json(const AppState& state, std::string_view path, std::string_view body,
                                     std::chrono::milliseconds total);

// The code an AI error body names: its member "errorCode", else "error", else "code"
// that is a string not blank once trimmed, trimmed. None for a body that is not one
// JSON object.
std::optional<std::string> ai_error_code_from_body(std::string_view body);

// A 503 body's "message", trimmed, when not blank: its first 160 characters.
std::optional<std::string> ai_unavailable_detail_from_body(std::string_view body);

// "en" for a text that is "en" in any ASCII case once trimmed; "ko" for anything
// else and for none.
std::string ai_locale_normalize(std::optional<std::string_view> locale);

// Whether the user has turned the AI services on (read afresh from the preferences).
bool ai_services_enabled(const AppState& state);

}  // namespace kelvo::hub
