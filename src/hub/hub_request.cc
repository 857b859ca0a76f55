/*
 * Carries the Figma calls to the hub and reads what comes back. Each GET, POST or DELETE function
 * first resolves its target, which supplies both address and bearer and ends the call when either
 * is missing, then sends it through hub_send and judges the status. POST and GET can end in
 * figma_classified, which reduces an answer to a body or an error code, while DELETE hands back
 * the bare status. The JSON helpers at the end report unusable input as an empty optional or
 * false.
 */
#include "hub/hub_request.h"

#include "base/record_kit/record_io.h"
#include "base/text.h"
#include "cloud/account_hub.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_errors.h"
#include "cloud/cloud_http.h"
#include "os/credentials/credential_store.h"
#include "settings/service_addresses.h"

namespace kelvo::hub {

namespace {

// The origin, the bearer and the address of one Figma call, in the order the checks run.
Result<std::pair<std::string, std::string>> figma_target(const AppState& state, std::string_view path) {
  // Checked before the bearer, so without an origin no token is looked up.
  auto origin = hub_origin();
  if (!origin) return failure("figma_hub_unavailable");
  auto bearer = figma_hub_token(state);
  if (!bearer.ok()) return std::move(bearer).take_failure();
  // Nothing is put between the two parts: the origin has lost its trailing "/", so the path must
  // begin with one.
  return std::pair{*origin + std::string(path), std::move(*bearer)};
}

// Expects a 401 to be a failure already, as both callers arrange; here it would be handled like
// any other status outside 2xx. A 404 with {"code":"gone"} gives "gone", and a 404 with an HTML
// page gives "figma_hub_unavailable".
Result<std::string> figma_classified(Result<HubAnswer> answer) {
  if (!answer.ok()) return std::move(answer).take_failure();
  if (answer->status >= 200 && answer->status <= 299) return std::move(answer->body);
  if (auto code = hub_error_code(answer->body)) return failure(*code);
  return failure("figma_hub_unavailable");
}

}  // namespace

HubRequestTimes hub_request_times(const AppState& state) {
  if (state.services) {
    // An installed set replaces the defaults as a whole, not field by field.
    if (const HubRequestTimes* installed = state.services->find<HubRequestTimes>()) return *installed;
  }
  return {};
}

std::optional<std::string> hub_origin() {
  if (!account_hub_configured()) return std::nullopt;
  auto origin = account_hub_base_url();
  if (!origin) return std::nullopt;
  std::string text = *origin;
  while (!text.empty() && text.back() == '/') text.pop_back();
  // An address made only of slashes is empty by now and counts as no origin.
  if (text.empty()) return std::nullopt;
  return text;
}

Result<std::string> figma_hub_token(const AppState& state) {
  if (state.services && state.services->credentials) {
    auto desktop = desktop_session_token_get(*state.services->credentials);
    // The result holds an optional, so there are two things to test. A failed read, a missing
    // token and a blank one all fall through to the cloud bearer.
    if (desktop.ok() && desktop->has_value()) {
      std::string token = cloud::trimmed(**desktop);
      if (!token.empty()) return token;
    }
  }
  auto bearer = cloud::hub_bearer_token(state);
  if (!bearer.ok()) return failure("figma_not_connected");
  std::string token = cloud::trimmed(*bearer);
  if (token.empty()) return failure("figma_not_connected");
  return token;
}

Result<HubAnswer> hub_send(const AppState& state, const HubCall& call) {
  // The client supplies just the limits here; the exchange itself goes through cloud::send.
  cloud::CloudClient* client = cloud::find_cloud_client(state);
  if (client == nullptr) return failure("network_error");
  cloud::Exchange e;
  e.method = call.method;
  e.url = call.url;
  e.bearer = cloud::trimmed(call.bearer);
  if (call.json_body) e.headers = {{"Content-Type", "application/json"}};
  e.body = call.body;
  // Copy the client's limits first: the total and connect times set below override two of these
  // fields and would be lost if the copy came later.
  e.limits = client->limits().hub;
  e.limits.total = call.total;
  if (auto connect = hub_request_times(state).connect) e.limits.connect = *connect;
  e.cap = call.cap;
  auto answer = cloud::send(e);
  if (!answer.ok()) return std::move(answer).take_failure();
  return HubAnswer{answer->status, std::move(answer->body)};
}

Result<HubAnswer> figma_hub_get_json(const AppState& state, std::string_view path) {
  auto target = figma_target(state, path);
  if (!target.ok()) return std::move(target).take_failure();
  auto answer = hub_send(state, {"GET", target->first, target->second, {}, false,
                                 hub_request_times(state).figma_get, kFigmaAnswerCap});
  if (!answer.ok()) return answer;
  if (answer->status == 401) return failure("figma_not_connected");
  return answer;
}

Result<std::string> figma_hub_post_json(const AppState& state, std::string_view path, std::string_view body) {
  auto target = figma_target(state, path);
  if (!target.ok()) return std::move(target).take_failure();
  auto answer = hub_send(state, {"POST", target->first, target->second, body, true,
                                 hub_request_times(state).figma_post, kFigmaAnswerCap});
  // ok() has to be tested before the status is read; a transport failure goes on to
  // figma_classified, which passes it through.
  if (answer.ok() && answer->status == 401) return failure("figma_not_connected");
  return figma_classified(std::move(answer));
}

Result<std::string> figma_hub_get(const AppState& state, std::string_view path) {
  return figma_classified(figma_hub_get_json(state, path));
}

Result<int> figma_hub_delete(const AppState& state, std::string_view path) {
  auto target = figma_target(state, path);
  if (!target.ok()) return std::move(target).take_failure();
  // The answer's body is not looked at: a small cap keeps a long one from costing.
  auto answer = hub_send(state, {"DELETE", target->first, target->second, {}, false,
                                 hub_request_times(state).figma_delete, kFigmaAnswerCap});
  if (!answer.ok()) return std::move(answer).take_failure();
  // A 401 is not turned into "figma_not_connected" here, unlike in GET and POST, so the caller has
  // to judge the number.
  return answer->status;
}

// The body null is a JSON value and gives a filled optional, so callers still have to check the
// type.
std::optional<nlohmann::json> hub_json_value(std::string_view body) {
  auto value = kit::read_json_text<nlohmann::json>(body);
  if (!value.ok()) return std::nullopt;
  return std::move(*value);
}

// An empty string counts as present, so a caller's value_or replaces just a missing or wrongly
// typed member.
std::optional<std::string> hub_string_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool hub_true_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  // The type test must precede get<bool>, which throws on other types; 1 and "true" both give
  // false.
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> hub_error_code(std::string_view body) {
  auto value = hub_json_value(body);
  if (!value || !value->is_object()) return std::nullopt;
  // An unusable member does not end the search: {"error":{},"errorCode":" ","code":"quota"} gives
  // "quota".
  for (const char* name : {"error", "errorCode", "code"}) {
    auto it = value->find(name);
    if (it == value->end() || !it->is_string()) continue;
    std::string code = cloud::trimmed(it->get_ref<const std::string&>());
    if (!code.empty()) return code;
  }
  return std::nullopt;
}

}  // namespace kelvo::hub
