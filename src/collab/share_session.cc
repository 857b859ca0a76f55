/*
 * Obtains, stores and uses the token that share calls carry. A refresh trades the desktop session
 * token for a new share token at the hub and writes it to the credential store; a request reads
 * that store, sends to the service and falls back on the refresh when its token is about to expire
 * or is rejected. Tokens are read from the store on each call, so the store is the only state
 * shared between calls. Both paths trim tokens and treat a blank one as missing.
 */
#include "collab/share_session.h"

#include "base/clock.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_errors.h"
#include "cloud/cloud_http.h"
#include "cloud/cloud_session.h"
#include "collab/collab_json.h"
#include "collab/share_records.h"
#include "os/credentials/credential_store.h"
#include "settings/service_addresses.h"

namespace kelvo::collab {

namespace {

// Whole seconds, the unit passed to the expiry test; 1700000000999 ms becomes 1700000000.
uint64_t share_now_seconds(const AppState& state) { return unix_ms_from(state.services->clock->wall_now()) / 1000; }

// Lets a path starting with a slash be appended without doubling it: "host/base//" becomes
// "host/base". Text made of slashes alone becomes empty.
std::string share_trim_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The limits of a registered cloud client win. Without one, hub calls get 12 s in total and 5 s to
// connect, while service calls keep the defaults of ExchangeLimits.
cloud::ExchangeLimits share_limits_of(const AppState& state, bool hub) {
  if (cloud::CloudClient* client = cloud::find_cloud_client(state))
    return hub ? client->limits().hub : client->limits().service;
  cloud::ExchangeLimits l;
  if (hub) {
    l.total = std::chrono::seconds(12);
    l.connect = std::chrono::seconds(5);
  }
  return l;
}

}  // namespace

bool client_share_token_usable(const AppState& state) {
  if (!state.services->credentials) return false;
  auto token = client_share_token_get(*state.services->credentials);
  // The order matters: the result must be good before the optional is looked at, and the optional
  // filled before its text is read.
  return token.ok() && token->has_value() && !cloud::trimmed(**token).empty();
}

// Callers learn whether it worked by testing client_share_token_usable afterwards, as the response
// watch does.
void client_share_ensure_session(const AppState& state) {
  if (!client_share_token_usable(state)) (void)client_share_refresh_session(state);
}

Result<ShareSession> client_share_refresh_session(const AppState& state) {
  if (!state.services->credentials) return failure("keychain_error");
  auto desktop = desktop_session_token_get(*state.services->credentials);
  if (!desktop.ok()) return std::move(desktop).take_failure();
  // Tested before the hub address is looked up, so a signed-out user gets this error even when no
  // hub is configured.
  if (!desktop->has_value() || cloud::trimmed(**desktop).empty()) return failure("client_share_session_missing");
  const std::optional<std::string> origin = account_hub_base_url();
  if (!origin) return failure("cloud_history_builtin_base_url_unconfigured");

  cloud::Exchange e;
  e.method = "POST";
  e.url = share_trim_slashes(*origin) + "/api/desktop/share/refresh-session";
  e.bearer = cloud::trimmed(**desktop);
  e.headers = {{"Content-Type", "application/json"}};
  e.body = "{}";
  e.limits = share_limits_of(state, true);
  e.cap = kShareAnswerCap;
  auto answer = cloud::send(e);
  // Two different failures: this one means no answer came back, the next that the hub answered
  // with a status outside success and its body is turned into an error.
  if (!answer.ok()) return std::move(answer).take_failure();
  if (!answer->ok()) return failure(cloud::error_from_response(answer->status, answer->body, "client_share_refresh_session"));

  auto read = read_share_answer<ShareRefreshResponse>(answer->body);
  if (!read.ok()) return std::move(read).take_failure();
  // An absent and a blank token are folded into the same empty string, so one test covers both.
  const std::string token = read->access_token ? cloud::trimmed(*read->access_token) : std::string();
  if (token.empty()) return failure("invalid_data");

  ShareSession session;
  session.access_token = token;
  const std::string given = read->base_url ? cloud::trimmed(*read->base_url) : std::string();
  // The base is settled before the token is stored. An address that fails validation therefore
  // ends the refresh with the old token untouched, and it is not silently replaced by the
  // service's base.
  if (!given.empty()) {
    auto checked = cloud::validate_base_url(given);
    if (!checked.ok()) return std::move(checked).take_failure();
    session.base_url = std::move(*checked);
  } else {
    auto base = cloud::cloud_history_base_url(state.root);
    if (!base.ok()) return std::move(base).take_failure();
    session.base_url = std::move(*base);
  }
  // Last step on purpose: the session is returned only once the token is in the store, where later
  // requests will look for it.
  if (auto stored = client_share_token_set(*state.services->credentials, token); !stored.ok())
    return std::move(stored).take_failure();
  return session;
}

Result<std::string> client_share_request(const AppState& state, std::string_view method, std::string_view path,
                                         const std::optional<std::string>& body, std::string_view label) {
  // The comparison is case-sensitive, so "get" is refused.
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") return failure("invalid_input");
  auto base = cloud::cloud_history_base_url(state.root);
  if (!base.ok()) return std::move(base).take_failure();
  if (!state.services->credentials) return failure("keychain_error");
  auto stored = client_share_token_get(*state.services->credentials);
  if (!stored.ok()) return std::move(stored).take_failure();
  std::string token = stored->has_value() ? cloud::trimmed(**stored) : std::string();
  if (token.empty()) return failure("client_share_session_missing");

  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  cloud::Exchange e;
  e.method = std::string(method);
  // Slashes are stripped on both sides of the join, so "/items" and "items" lead to the same
  // address.
  e.url = share_trim_slashes(*base) + "/v1/" + std::string(path);
  if (body) {
    e.headers = {{"Content-Type", "application/json"}};
    e.body = *body;
  }
  e.limits = share_limits_of(state, false);
  e.cap = kShareAnswerCap;

  // At most two sends. With a 401 followed by a 200, the first round refreshes and continues, and
  // the second returns the body; two 401s end in "unauthorized".
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The expiry test is skipped when the clock reads zero, as it would have no usable time to
    // compare with.
    if (const uint64_t now = share_now_seconds(state); now > 0 && cloud::access_token_expiring(token, now)) {
      if (auto renewed = client_share_refresh_session(state); renewed.ok()) token = renewed->access_token;
    }
    e.bearer = token;
    auto answer = cloud::send(e);
    if (!answer.ok()) return std::move(answer).take_failure();
    if (answer->status == 401) {
      if (attempt > 0) return failure("unauthorized");
      auto renewed = client_share_refresh_session(state);
      // The refresh's own error is replaced here, so callers see "unauthorized" whatever made the
      // renewal fail.
      if (!renewed.ok()) return failure("unauthorized");
      token = renewed->access_token;
      continue;
    }
    if (answer->ok()) return std::move(answer->body);
    // Statuses other than 401 are not retried, whichever attempt they occur in.
    return failure(cloud::error_from_response(answer->status, answer->body, label));
  }
  // Not reached in practice, since the second round returns on every path; it gives the function a
  // value after the loop.
  return failure("unauthorized");
}

}  // namespace kelvo::collab
