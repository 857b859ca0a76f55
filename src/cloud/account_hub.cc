/*
 * Talks to the account hub and the cloud-history service for signing in, and reads account details
 * out of tokens. Registering the device trades an access token for a session, and redeeming a
 * connect code gives an access token; both check their input before sending, send one capped POST
 * and turn a refusal into an error code. Neither stores what it receives: that is left to the
 * caller. The other functions work on what this installation holds, choosing a bearer from the
 * credential store or keeping an e-mail address in the preferences.
 */
#include "cloud/account_hub.h"

#include <cctype>

#include "base/io_error.h"
#include "base/json.h"
#include "base/text.h"
#include "cloud/cloud_errors.h"
#include "cloud/device_identity.h"
#include "os/credentials/credential_store.h"
#include "settings/app_preferences.h"
#include "settings/service_addresses.h"

namespace kelvo::cloud {
namespace {

constexpr size_t kMaxConnectCodeBytes = 512;

// An opaque identifier is not something to show.
bool opaque_id(std::string_view value) {
  const std::string t = trimmed(value);
  // A UUID has 32 digits, or 36 bytes with its hyphens, so both forms count as opaque, while a
  // short name that happens to be hexadecimal, such as "Abe", is still shown.
  if (t.size() < 32) return false;
  // The cast is needed because isxdigit is undefined for negative values, which bytes of non-ASCII
  // names can have where char is signed.
  for (char c : t)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

// A member of another type, such as a number or null, counts as missing and is not converted.
std::optional<std::string> string_member(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> shown(std::optional<std::string> value, bool trim) {
  if (!value) return std::nullopt;
  if (trim) {
    *value = trimmed(*value);
    if (value->empty()) return std::nullopt;
  }
  if (opaque_id(*value)) return std::nullopt;
  return value;
}

// Paths are appended with their own leading "/", so a base that kept its slash would give "//api".
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

AccountIdentityClaims jwt_account_identity(std::string_view token) {
  AccountIdentityClaims claims;
  auto payload = jwt_payload(token);
  if (!payload) return claims;
  // Kept as written, because an identifier must match byte for byte.
  claims.sub = shown(string_member(*payload, "sub"), false);
  // A string "email" decides even when blank.
  claims.email = shown(payload->contains("email") && (*payload)["email"].is_string()
                           ? string_member(*payload, "email")
                           : string_member(*payload, "user_email"),
                       true);
  // The first of these claims that is a string ends the search, even when it is blank or opaque:
  // with displayName "" and name "Ann" no name is given. A claim that is not a string is passed
  // over.
  for (const char* key : {"displayName", "display_name", "name"}) {
    if (auto name = string_member(*payload, key)) {
      claims.display_name = shown(std::move(name), true);
      break;
    }
  }
  return claims;
}

Result<HubSession> account_hub_register_device(const AppState& state, const CloudClient& client,
                                               std::string_view access_token,
                                               std::optional<std::string_view> requested_role) {
  const std::string token = trimmed(access_token);
  if (token.empty()) return failure("missing_cloud_history_access_token");
  auto hub = account_hub_base_url();
  if (!hub || !account_hub_configured()) return failure("cloud_history_builtin_base_url_unconfigured");
  std::optional<std::string_view> role;
  // A blank role is treated as no role, so the request body is built without one.
  if (requested_role && !is_blank(*requested_role)) role = requested_role;
  auto body = device_session_request_body(state, role, true);
  if (!body.ok()) return std::move(body).take_failure();
  Exchange e;
  e.method = "POST";
  e.url = without_trailing_slashes(*hub) + "/api/account/devices/register";
  e.bearer = token;
  e.headers = {{"Content-Type", "application/json"}};
  e.body = *body;
  e.limits = client.limits().hub;
  e.cap = kHubAnswerCap;
  auto answer = send(e);
  if (!answer.ok()) return std::move(answer).take_failure();
  // Every status outside success goes through the device-limit mapping; only a successful answer
  // is read as a session.
  if (!answer->ok()) return failure(map_device_limit_error(answer->status, answer->body));
  return hub_session_from_body(state, answer->body);
}

Result<std::string> hub_bearer_token(const AppState& state) {
  if (!state.services || !state.services->credentials) return failure("missing_cloud_history_access_token");
  CredentialBackend& store = *state.services->credentials;
  // Runs before the desktop token is looked up, so the stored token may be freshened even when the
  // desktop one is returned. The outcome is ignored, since a failed refresh still leaves the
  // stored token to try.
  if (auto stored = cloud_history_token_get(store); stored.ok() && stored->has_value() && !is_blank(**stored)) {
    if (CloudClient* client = find_cloud_client(state)) (void)client->fresh_access_token(state, **stored);
  }
  if (auto desktop = desktop_session_token_get(store); desktop.ok() && desktop->has_value() && !is_blank(**desktop))
    return trimmed(**desktop);
  // Reads the store again instead of reusing the first value, so the token returned is the one
  // held after the refresh attempt.
  if (auto stored = cloud_history_token_get(store); stored.ok() && stored->has_value() && !is_blank(**stored))
    return trimmed(**stored);
  return failure("missing_cloud_history_access_token");
}

Status store_account_identity_from_token(const AppState& state, std::string_view token) {
  const auto claims = jwt_account_identity(token);
  if (!claims.email) return {};
  const std::string email = *claims.email;
  auto saved = app_preferences_update(state.root, [&](AppPreferences& p) {
    // Returns false when the address is already the one kept. An empty cache differs from any
    // address, so the first one is set.
    if (p.account.display_email_cache == email) return false;
    p.account.display_email_cache = email;
    return true;
  });
  if (!saved.ok()) return failure(io_error_code(saved.error()));
  return {};
}

Result<std::string> connect_code_redeem(const AppState& state, std::string_view code) {
  const std::string trimmed_code = trimmed(code);
  if (trimmed_code.empty() || trimmed_code.size() > kMaxConnectCodeBytes) return failure("invalid_connect_code");
  auto base = cloud_history_base_url(state.root);
  if (!base.ok()) return std::move(base).take_failure();
  CloudClient* client = find_cloud_client(state);
  // The client supplies only the time limits for this request; the address comes from the
  // settings.
  if (client == nullptr) return failure("cloud_history_unavailable");
  const std::string body = nlohmann::json{{"code", trimmed_code}}.dump();
  Exchange e;
  e.method = "POST";
  e.url = *base + "/v1/cloud-history/connect-code/redeem";
  e.headers = {{"Content-Type", "application/json"}};
  e.body = body;
  e.limits = client->limits().service;
  e.cap = kHubAnswerCap;
  auto answer = send(e);
  if (!answer.ok()) return std::move(answer).take_failure();
  // Must come before the general refusal below, which would otherwise turn a 404 into an HTTP
  // status error.
  if (answer->status == 404) return failure("connect_code_invalid_or_expired");
  if (!answer->ok()) return failure(error_from_response(answer->status, answer->body, "connect_code_redeem"));
  auto parsed = parse_single_root(answer->body);
  if (!parsed.ok() || !parsed->is_object()) return failure("invalid_data");
  auto token = parsed->find("accessToken");
  // The order of these tests matters: get_ref throws on a value that is not a string, so the type
  // is settled before the text is read.
  if (token == parsed->end() || !token->is_string() || is_blank(token->get_ref<const std::string&>()))
    return failure("invalid_data");
  return trimmed(token->get_ref<const std::string&>());
}

}  // namespace kelvo::cloud
