// The one frame of the account hub's Figma calls ("/api/desktop/figma/..."): where the
// hub is, which bearer goes with a call, how the address is joined, and what each
// answer or failure gives.
//
// Every call asks afresh for the hub origin (settings/service_addresses.h; an origin
// that may not carry credentials, plain http to another host, counts as none), the
// bearer and the installed cloud client; nothing is kept between calls and no lock is
// taken. Each request is one libcurl exchange (cloud/cloud_http.h: no redirect
// followed, no proxy) with its own overall time-out in place of the hub client's 12 s
// and the hub client's connect time-out, and its answer is read under a cap, never
// whole.
//
// Error texts, in the order the checks run: "figma_hub_unavailable" (no origin),
// "figma_not_connected" (no bearer), "network_error" (no cloud client installed), the
// client's own code of a transport failure ("timeout", "connection_failed",
// "response_body_too_large", "invalid_data", "network_error"), "figma_not_connected"
// for a 401, then for another non-2xx answer the code its body names (hub_error_code)
// or "figma_hub_unavailable".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::hub {

// The overall time-outs of the hub's desktop calls. The defaults are the product's;
// tests install shorter ones in the services (services->provide<HubRequestTimes>()).
struct HubRequestTimes {
  std::chrono::milliseconds figma_get{30000};
  std::chrono::milliseconds figma_post{45000};
  std::chrono::milliseconds figma_delete{20000};
  std::chrono::milliseconds ai_summary{45000};
  std::chrono::milliseconds ai_search{30000};
  // In place of the hub client's connect time-out (5 s) when set.
  std::optional<std::chrono::milliseconds> connect;
};

// The times installed in the state's services, else the defaults.
HubRequestTimes hub_request_times(const AppState& state);

// The answer caps: a Figma JSON answer, an AI answer.
inline constexpr uint64_t kFigmaAnswerCap = 2097152;
inline constexpr uint64_t kAiAnswerCap = 262144;

// The longest file key, version id or node id a Figma call sends (trimmed); a longer
// one is "invalid_input" before anything is sent.
inline constexpr size_t kMaxFigmaIdBytes = 512;

// An answer of the hub as the callers judge it.
struct HubAnswer {
  int status = 0;
  std::string body;
};

// The hub origin that may carry a bearer, without trailing "/"; none otherwise.
std::optional<std::string> hub_origin();

// The bearer of the Figma calls: the desktop session token, trimmed, when one is held
// and not blank; else what cloud::hub_bearer_token gives. "figma_not_connected" when
// neither can be had (a store that cannot be read counts as no token).
Result<std::string> figma_hub_token(const AppState& state);

// POST <origin><path> with the bearer, Content-Type application/json and `body` as
// given, 45 s: the body of a 2xx answer (maybe empty). Errors as at the top.
Result<std::string> figma_hub_post_json(const AppState& state, std::string_view path, std::string_view body);

// GET <origin><path> with only the bearer and no body, 30 s: the status and body of any
// answer but a 401. Errors as at the top, up to the 401.
Result<HubAnswer> figma_hub_get_json(const AppState& state, std::string_view path);

// figma_hub_get_json, then a 2xx answer's body, or the failure of another status as at
// the top.
Result<std::string> figma_hub_get(const AppState& state, std::string_view path);

// DELETE <origin><path> with only the bearer, 20 s: the answer's status (its body is
// not looked at). Errors up to the transport failures as at the top; no status is an
// error here.
Result<int> figma_hub_delete(const AppState& state, std::string_view path);

// The error code an error answer's body names: the body is one JSON object (127
// levels at most, only white space after it) whose member "error", else "errorCode",
// else "code" is a string not blank once trimmed; that string trimmed. None otherwise.
std::optional<std::string> hub_error_code(std::string_view body);

// --- shared by the AI frame ------------------------------------------------------------

// One hub exchange as the frames send it: `bearer` already trimmed, `content_type`
// only for POST, the time-out in place of the hub client's, the answer read under
// `cap`. The transport's error code on failure; "network_error" without a cloud client.
struct HubCall {
  std::string method;
  std::string url;
  std::string bearer;
  std::string_view body;
  bool json_body = false;
  std::chrono::milliseconds total{30000};
  uint64_t cap = kFigmaAnswerCap;
};
Result<HubAnswer> hub_send(const AppState& state, const HubCall& call);

// A whole answer body as one JSON value: at most 127 levels, only white space after
// it; a repeated key keeps its last value. None when it is not one.
std::optional<nlohmann::json> hub_json_value(std::string_view body);

// The member `key` of an object when it is a string; none otherwise (also for a value
// that is not an object).
std::optional<std::string> hub_string_member(const nlohmann::json& value, const char* key);

// True when `value` is an object whose member `key` is the JSON literal true.
bool hub_true_member(const nlohmann::json& value, const char* key);


}  // namespace kelvo::hub
